// The smallest host: takes the encoder and the decoder through the library's exports,
// asks them something, and destroys them again.
#include <stdio.h>

#include "KeloScreenEncode/KeloScreenEncode.h"

int main() {
  IScreenShareEncode* encoder = CreateScreenShareEncode();
  IScreenBrowseDecode* decoder = CreateScreenBrowseDecode();
  if (encoder == nullptr || decoder == nullptr) {
    fprintf(stderr, "host-example: the library could not create its objects\n");
    return 1;
  }
  // Idle objects: nothing is shared yet, and a null window is refused.
  POINT point = {10, 10};
  const int shared = encoder->IsPointShared(&point);
  const int bound = decoder->BeginBrowseDecode(nullptr);
  decoder->SetShowMode(SHOW_MODE_ACTUAL);

  DestroyScreenBrowseDecode();
  DestroyScreenShareEncode();
  printf("host-example: point shared %d, null window bound %d\n", shared, bound);
  return shared == 0 && bound == 0 ? 0 : 1;
}
