// The options of kelo-share (its --help lists them with their ranges).
#pragma once

#include <string>

#include "cli/command_line.h"

namespace kelo_host {

struct ShareOptions {
  unsigned long pid = 0;  // 0: the desktop
  int fps = 5;
  int q = 37;
  std::string listen = "127.0.0.1:7788";  // "off": no TCP viewers
  std::string publish;                    // HOST:PORT of a media server's RTP input
  std::string publish_key_file;           // its SRTP key
  std::string secret_file;
  std::string library;
  int stats_seconds = 5;
  int max_viewers = 8;
  bool no_cursor = false;
};

// Reads argv into *options; a refusal is one line on stderr.
ParseResult ParseShareOptions(int argc, char** argv, ShareOptions* options);

}  // namespace kelo_host
