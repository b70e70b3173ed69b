/*
 * Turns argv into calls of the takers, which write straight into the caller's variables.
 * ParseCommandLine builds a getopt_long table from the options, then hands over each returned code
 * until the options run out or one is refused. What a taker points to must outlive the parse, and
 * values taken before a refusal stay written.
 */
#include "cli/command_line.h"

#include <getopt.h>
#include <stdio.h>

#include "cli/options.h"

namespace kelo_host {
namespace {

// getopt_long's codes: each option of the program its index from 1; 'h' is also -h.
constexpr int kHelp = 'h';
constexpr int kVersion = 0x100;  // beyond every program's options and every short option

}  // namespace

TakeOption Text(std::string* out) {
  return [out](const char* value) -> const char* {
    *out = value;
    return nullptr;
  };
}

TakeOption TextIfBuilt(const char* missing, std::string* out) {
  return [missing, out](const char* value) -> const char* {
    if (missing != nullptr)
      return missing;
    *out = value;
    return nullptr;
  };
}

// The cast keeps the value only while lo and hi fit in an int; a refused value leaves *out as it
// was.
TakeOption Whole(long lo, long hi, int* out, const char* refusal) {
  return [lo, hi, out, refusal](const char* value) -> const char* {
    long n = 0;
    if (!ParseLong(value, lo, hi, &n))
      return refusal;
    *out = static_cast<int>(n);
    return nullptr;
  };
}

TakeOption Flag(bool* out) {
  return [out](const char*) -> const char* {
    *out = true;
    return nullptr;
  };
}

ParseResult ParseCommandLine(const char* program,
                             void (*print_help)(),
                             const std::vector<OptionSpec>& options,
                             int argc,
                             char** argv) {
  std::vector<option> table;
  for (size_t i = 0; i < options.size(); ++i) {
    // The code is the index plus one, so options[0] returns 1; it must stay below ':' (58), the
    // lowest character code tested in the loop.
    table.push_back({options[i].name, options[i].has_value ? required_argument : no_argument,
                     nullptr, static_cast<int>(i + 1)});
  }
  table.push_back({"version", no_argument, nullptr, kVersion});
  table.push_back({"help", no_argument, nullptr, kHelp});
  table.push_back({nullptr, 0, nullptr, 0});
  // getopt_long keeps its state in globals: opterr = 0 silences its own messages, and optind = 1
  // starts at the first argument.
  opterr = 0;
  optind = 1;
  for (;;) {
    const int previous = optind;
    // The leading ':' makes a missing value return ':' instead of '?', so the two get different
    // lines.
    const int c = getopt_long(argc, argv, ":h", table.data(), nullptr);
    if (c == -1)
      break;
    const char* name = argv[previous];
    if (c == kHelp) {
      print_help();
      return ParseResult::kAnswered;
    }
    if (c == kVersion) {
      printf("%s (KeloScreenEncode) %s\n", program, KELO_VERSION);
      return ParseResult::kAnswered;
    }
    if (c == ':') {
      fprintf(stderr, "%s: %s needs a value\n", program, name);
      return ParseResult::kBadUsage;
    }
    if (c == '?' || c < 1 || c > static_cast<int>(options.size())) {
      fprintf(stderr, "%s: unknown option %s (see --help)\n", program, name);
      return ParseResult::kBadUsage;
    }
    if (const char* refused = options[static_cast<size_t>(c - 1)].take(optarg)) {
      fprintf(stderr, "%s: %s\n", program, refused);
      return ParseResult::kBadUsage;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument %s (see --help)\n", program, argv[optind]);
    return ParseResult::kBadUsage;
  }
  return ParseResult::kParsed;
}

}  // namespace kelo_host
