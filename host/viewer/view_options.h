// The options of kelo-view (its --help lists them with their ranges).
#pragma once

#include <string>

#include "cli/command_line.h"
#include "cli/options.h"
#include "system/user_files.h"

namespace kelo_host {

struct ViewOptions {
  std::string connect = "127.0.0.1:7788";
  std::string library;
  std::string screenshot;
  std::string secret_file;
  std::string record;
  double seconds = 0;  // 0: until the connection ends or the window closes
  double timeout = 10;
  bool reconnect = false;
  // --record and --screenshot may replace a regular file of their name.
  ExistingFile existing = ExistingFile::kRefuse;
  Geometry geometry;
  int stamp_x = 8, stamp_y = 8;  // where the sender's content draws its time stamp
};

// Reads argv into *options; a refusal is one line on stderr.
ParseResult ParseViewOptions(int argc, char** argv, ViewOptions* options);

}  // namespace kelo_host
