// ReadPayload over arbitrary file images, and the lookups over whatever it
// accepts.
//
// Input: the whole file, launcher and payload alike. An accepted payload
// must have every member inside the image, every name found again at its
// own position, and lookups of every prefix of a name must stay in range.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's size, so that reading past it is caught.
  std::vector<unsigned char> image(data, data + size);
  Payload payload;
  int found = ReadPayload(image.data(), image.size(), &payload);
  if (found < -1 || found > 1) abort();
  if (found != 1) return 0;
  const unsigned char *begin = image.data(), *end = image.data() + image.size();
  unsigned sum = 0;
  for (uint32_t at = 0; at < payload.count; at++) {
    Member member = MemberAt(&payload, at);
    const unsigned char *name = reinterpret_cast<const unsigned char *>(member.name);
    if (member.bytes < begin || member.bytes > end || member.size > static_cast<size_t>(end - member.bytes)) abort();
    if (name < begin || name + member.name_length > end || member.name_length == 0) abort();
    if (member.size > 0) sum += member.bytes[0] + member.bytes[member.size - 1];
    if (FindMember(&payload, member.name, member.name_length) != at) abort();
    for (size_t length = 0; length <= member.name_length; length++) {
      if (LowerBound(&payload, member.name, length) > at) abort();
    }
  }
  if (payload.count == 0 && FindMember(&payload, "a", 1) != -1) abort();
  // Kept, so that the reads of the members' first and last bytes stay.
  return sum == 0xFFFFFFFFu ? -1 : 0;
}
