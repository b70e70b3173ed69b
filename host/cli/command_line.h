// The command line of both programs: long options as "--name value" or "--name=value", with
// --help and --version answered here, and every refusal one line on stderr that begins with
// the program's name.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelo_host {

enum class ParseResult {
  kParsed,    // run with the options taken
  kAnswered,  // --help or --version was printed: end with exit code 0
  kBadUsage,  // one line says why: end with exit code 2
};

// Takes the value of one option (null for an option without one): null when taken, or the
// line that refuses it ("--fps takes 1 to 60").
using TakeOption = std::function<const char*(const char* value)>;

struct OptionSpec {
  const char* name;  // without the dashes
  bool has_value;
  TakeOption take;
};

// Any text.
TakeOption Text(std::string* out);
// Any text, in a build that has the part the option needs: missing is null when it has it,
// otherwise the line that refuses the option.
TakeOption TextIfBuilt(const char* missing, std::string* out);
// A whole number from lo to hi (ParseLong), else the refusal.
TakeOption Whole(long lo, long hi, int* out, const char* refusal);
// An option without a value: sets *out.
TakeOption Flag(bool* out);

// program: "kelo-share", the name in every line. options: the program's own, in the order of
// its --help (--version and --help are added after them). Hands every option on the command
// line to its taker in turn; a missing value, an unknown option or an argument that is no
// option is refused here.
ParseResult ParseCommandLine(const char* program,
                             void (*print_help)(),
                             const std::vector<OptionSpec>& options,
                             int argc,
                             char** argv);

}  // namespace kelo_host
