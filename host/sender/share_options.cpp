/*
 * Turns the command line of kelo-share into a filled ShareOptions, or into a result that tells the
 * caller why there is none to run with. A table pairs each option name with a handler that writes
 * straight into the caller's struct, so a field whose option is absent keeps its default.
 * ParseCommandLine works through the table and is handed PrintHelp for the help text; the one rule
 * that spans two options is checked after it returns.
 */
#include "sender/share_options.h"

#include <stdio.h>

#include "cli/options.h"
#include "sender/rtp_publisher.h"
#include "transport/tls.h"

namespace kelo_host {
namespace {

// The ranges and defaults in this text are typed by hand: a change to the table in
// ParseShareOptions or to an initializer in ShareOptions has to be repeated here.
void PrintHelp() {
  printf(
      "usage: kelo-share [options]\n"
      "Shares the desktop (of DISPLAY on Linux), or the windows of one process, with every\n"
      "kelo-view that connects. Captures and encodes only while at least one viewer watches.\n"
      "  --pid PID            share only the windows of process PID (default: the desktop)\n"
      "  --fps N              frames per second, 1 to 60 (default 5)\n"
      "  --q N                quality value 0 to 100 (default 37); counts only when the\n"
      "                       library's settings choose constant-QP coding\n"
      "                       (screenCapHDEncMode=1 in client.ini): QP = Q - 11, lower is\n"
      "                       better and larger. In the default bit-rate mode it is ignored.\n"
      "  --listen ADDR:PORT   where viewers connect (default 127.0.0.1:7788); a host name,\n"
      "                       an IPv4 address or [IPv6]:PORT. Beyond loopback needs\n"
      "                       --secret-file.\n"
      "  --listen off         no TCP viewers (with --publish)\n"
      "  --publish HOST:PORT  also send the stream as RTP (H.264, packetization mode 1,\n"
      "                       payload type 96) to a media server such as Janus: RTP to\n"
      "                       PORT, RTCP to PORT+1, where its viewers' key-frame requests\n"
      "                       come back. Captures and encodes all the time while it\n"
      "                       publishes (the server, not the sender, knows its viewers).\n"
      "                       Not in the Windows build.\n"
      "  --publish-key FILE   SRTP for --publish, with the key in FILE (base64 of 30 bytes,\n"
      "                       a file only its owner can read; scripts/janus-config writes\n"
      "                       it and the server's side). Needed beyond loopback\n"
      "  --secret-file FILE   authenticate and encrypt every connection (TLS 1.3 with this\n"
      "                       pre-shared secret: 16 to 4096 bytes, a file only its owner can\n"
      "                       read); viewers need the same secret. Not in the Windows build.\n"
      "  --max-viewers N      viewers served at once, 1 to 64 (default 8)\n"
      "  --no-cursor          leave the mouse cursor out of the pictures\n"
      "  --stats N            seconds between stats lines, 1 to 3600 (default 5)\n"
      "  --library PATH       the library to load (default: beside the program)\n"
      "  --version            the version\n"
      "  --help               this text\n");
}

// --pid: a process id, kept as the library's DWORD takes it.
TakeOption ProcessId(unsigned long* out) {
  // The closure keeps only the pointer, so the struct that out points into must outlive the
  // parsing. A refusal comes back as its message, null means the value was taken.
  return [out](const char* value) -> const char* {
    long n = 0;
    // The range starts at 1 because 0 in ShareOptions stands for the desktop. It ends at the
    // largest 32-bit signed value, so n can hold it where long has 32 bits.
    if (!ParseLong(value, 1, 0x7FFFFFFF, &n))
      return "--pid takes a process id";
    *out = static_cast<unsigned long>(n);
    return nullptr;
  };
}

}  // namespace

ParseResult ParseShareOptions(int argc, char** argv, ShareOptions* options) {
  ShareOptions& o = *options;
  const ParseResult r = ParseCommandLine(
      "kelo-share", PrintHelp,
      {
          {"pid", true, ProcessId(&o.pid)},
          {"fps", true, Whole(1, 60, &o.fps, "--fps takes 1 to 60")},
          {"q", true, Whole(0, 100, &o.q, "--q takes 0 to 100")},
          {"listen", true, Text(&o.listen)},
          {"publish", true, TextIfBuilt(RtpPublisher::Missing(), &o.publish)},
          {"publish-key", true, Text(&o.publish_key_file)},
          {"secret-file", true, TextIfBuilt(TlsMissing(), &o.secret_file)},
          {"max-viewers", true, Whole(1, 64, &o.max_viewers, "--max-viewers takes 1 to 64")},
          {"no-cursor", false, Flag(&o.no_cursor)},
          {"stats", true, Whole(1, 3600, &o.stats_seconds, "--stats takes 1 to 3600")},
          {"library", true, Text(&o.library)},
      },
      argc, argv);
  if (r != ParseResult::kParsed)
    return r;
  // Checked only after the whole line is read, since the two options may come in either order:
  // "--listen off" with a --publish passes, "--listen off" alone is refused. *options is already
  // filled in by then, even when kBadUsage is returned.
  if (o.listen == "off" && o.publish.empty()) {
    fprintf(stderr, "kelo-share: --listen off needs --publish (nobody could watch)\n");
    return ParseResult::kBadUsage;
  }
  return ParseResult::kParsed;
}

}  // namespace kelo_host
