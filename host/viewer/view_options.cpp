/*
 * Turns the command line of kelo-view into a ViewOptions. A table gives each option its name,
 * whether it takes a value, and a handler that stores the result in the caller's struct. A handler
 * returns null to accept and a one-line refusal otherwise, and ParseCommandLine drives them.
 * Options that are not given keep the defaults set in the struct.
 */
#include "viewer/view_options.h"

#include <stdio.h>

#include "transport/tls.h"
#include "viewer/png_writer.h"
#include "viewer/recorder.h"

namespace kelo_host {
namespace {

// The ranges and defaults here are typed by hand: a changed limit for --seconds, for example, must
// also change in its parser call and its refusal text below, and a changed default in ViewOptions.
void PrintHelp() {
  printf(
      "usage: kelo-view [options]\n"
      "Shows the screen that a kelo-share sends, in a window of its own.\n"
      "  --connect ADDR:PORT   the sender (default 127.0.0.1:7788): a host name, an IPv4\n"
      "                        address or [IPv6]:PORT\n"
      "  --secret-file FILE    the sender's pre-shared secret (TLS 1.3); needed when the\n"
      "                        sender has one. Not in the Windows build.\n"
      "  --geometry GEOMETRY   window size and place in X11's syntax, WxH, WxH+X+Y or +X+Y,\n"
      "                        sizes 64 to 8192 (default 1000x700+0+0); the window follows\n"
      "                        the picture's aspect ratio within this size\n"
      "  --seconds N           stop after N seconds, 0.1 to 86400 (default: when the\n"
      "                        sender goes)\n"
      "  --timeout N           seconds to wait for the connection, the handshake and the\n"
      "                        sender (it sends every 2 s), 1 to 3600 (default 10)\n"
      "  --reconnect           when the connection ends, connect again (after 0.5 s, then\n"
      "                        up to 8 s between tries) until stopped\n"
      "  --record FILE.mp4     record the stream into an MP4 file as it arrives, coded again\n"
      "                        upright on a thread of its own so that every player shows it\n"
      "                        the right way up (see the README). Not in the Windows build.\n"
      "  --screenshot FILE     write a PNG of the window just before stopping. Not in the\n"
      "                        Windows build.\n"
      "  --replace             let --record and --screenshot replace an existing file (a\n"
      "                        regular file only; never a symbolic link). Without it they\n"
      "                        refuse a name that exists. Their files are new, mode 0600.\n"
      "  --stamp X,Y           screen position of the content's time stamp (latency), each\n"
      "                        0 to 32767 (default 8,8)\n"
      "  --library PATH        the library to load (default: beside the program)\n"
      "  --version             the version\n"
      "  --help                this text\n"
      "Keys: f fit, a actual size, s stretch, arrows scroll in actual size, q quits.\n"
      "Exit codes: 0 stopped as asked or the share ended, 1 could not start or connect,\n"
      "2 bad usage, 3 the connection was lost.\n");
}

// A value that a parser of cli/options.h takes whole, else the refusal.
template <typename Parse>
TakeOption Parsed(Parse parse, const char* refusal) {
  // Captures by value because the handler outlives this call. Only the pointer of refusal is
  // copied, so it must point to text that lives on, such as a string literal.
  return [parse, refusal](const char* value) -> const char* {
    return parse(value) ? nullptr : refusal;
  };
}

}  // namespace

ParseResult ParseViewOptions(int argc, char** argv, ViewOptions* options) {
  ViewOptions& o = *options;
  // The lower bound of 0.1 keeps 0 out of reach of the user, since 0 in this field means no time
  // limit.
  const auto seconds = [&o](const char* v) { return ParseSeconds(v, 0.1, 86400, &o.seconds); };
  const auto timeout = [&o](const char* v) { return ParseSeconds(v, 1, 3600, &o.timeout); };
  const auto geometry = [&o](const char* v) { return ParseGeometry(v, &o.geometry); };
  const auto stamp = [&o](const char* v) { return ParsePoint(v, &o.stamp_x, &o.stamp_y); };
  // Takes no value and cannot fail, so it skips Parsed. It sets one field for both --record and
  // --screenshot, so its place among the options does not matter.
  const auto replace = [&o](const char*) -> const char* {
    o.existing = ExistingFile::kReplace;
    return nullptr;
  };
  // TextIfBuilt receives the line that explains a missing feature, or null when the build has it,
  // so that --record in the Windows build is answered while parsing.
  return ParseCommandLine(
      "kelo-view", PrintHelp,
      {
          {"connect", true, Text(&o.connect)},
          {"secret-file", true, TextIfBuilt(TlsMissing(), &o.secret_file)},
          {"geometry", true,
           Parsed(geometry, "--geometry takes WxH, WxH+X+Y or +X+Y, sizes 64 to 8192")},
          {"seconds", true, Parsed(seconds, "--seconds takes a number from 0.1 to 86400")},
          {"timeout", true, Parsed(timeout, "--timeout takes a number from 1 to 3600")},
          {"reconnect", false, Flag(&o.reconnect)},
          {"record", true, TextIfBuilt(Recorder::Missing(), &o.record)},
          {"screenshot", true, TextIfBuilt(PngMissing(), &o.screenshot)},
          {"replace", false, replace},
          {"stamp", true, Parsed(stamp, "--stamp takes X,Y")},
          {"library", true, Text(&o.library)},
      },
      argc, argv);
}

}  // namespace kelo_host
