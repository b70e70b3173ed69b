#!/bin/sh
# Copies our own files of OpenH264's encoder (libs/KeloCodec/openh264/: the unchanged-macroblock
# mode, the feature index it keeps and the feature bands) into an unpacked OpenH264 tree,
# beside the encoder's own files: inc/ into codec/encoder/core/inc, src/ into
# codec/encoder/core/src. The patch of patches/openh264 lists them in the encoder's build and
# calls them. Both builds (cmake/OpenH264.cmake, build-windows-deps.sh) run this after the
# patches.
#   third_party/add-openh264-files.sh SOURCE_TREE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ours="$here/../libs/KeloCodec/openh264"
tree=$1
cp "$ours"/inc/*.h "$tree/codec/encoder/core/inc/"
cp "$ours"/src/*.cpp "$tree/codec/encoder/core/src/"
