// Reads the payload of a one-file installation out of a file image; every
// offset and length is checked against what is there before it is used.
#include "payload.h"

#include <endian.h>
#include <string.h>

#include "launcher.h"

namespace {

constexpr char kMagic[8] = {'P', 'Y', 'L', 'P', 'A', 'Y', 'L', 'D'};

// Returns the little-endian number of width (at most 8) bytes at at; one
// load, as the index is read at every start.
uint64_t ReadNumber(const unsigned char *at, int width) {
  uint64_t value = 0;
  memcpy(&value, at, static_cast<size_t>(width));
  return le64toh(value);
}

// Returns <0, 0 or >0 as name a (length la) sorts before, with or after b.
int CompareNames(const char *a, size_t la, const char *b, size_t lb) {
  int order = memcmp(a, b, la < lb ? la : lb);
  if (order != 0) return order;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// Returns 0 when every entry of the index points inside the payload, names
// a name inside the names and sorts after the one before it; else -1 after
// reporting it.
int CheckEntries(const Payload *payload) {
  const char *previous = nullptr;
  size_t previous_length = 0;
  for (uint32_t at = 0; at < payload->count; at++) {
    const unsigned char *entry = payload->entries + static_cast<size_t>(at) * kIndexEntrySize;
    uint64_t offset = ReadNumber(entry, 8), size = ReadNumber(entry + 8, 8);
    uint64_t name_offset = ReadNumber(entry + 24, 4), name_length = ReadNumber(entry + 28, 2);
    if (offset > payload->members_size || size > payload->members_size - offset)
      return FatalError("Payload of executable names a member outside it!");
    if (name_length == 0 || name_offset > payload->names_size || name_length > payload->names_size - name_offset)
      return FatalError("Payload of executable names a member's name outside its index!");
    if (entry[30] >= kMemberKinds) return FatalError("Payload of executable holds a member of unknown kind!");
    const char *name = payload->names + name_offset;
    if (memchr(name, '\0', name_length) != nullptr)
      return FatalError("Payload of executable holds a member's name with a zero byte!");
    if (previous != nullptr && CompareNames(previous, previous_length, name, name_length) >= 0)
      return FatalError("Payload of executable has an index out of order!");
    previous = name;
    previous_length = name_length;
  }
  return 0;
}

}  // namespace

// FNV-1a's steps over 64-bit little-endian words rather than bytes, the last
// word padded with zero bytes, so that a start hashes eight bytes a step:
// every member that a start reads is hashed first. A word changed alone
// always changes the hash, as each step is a bijection of the state.
uint64_t PayloadHash(const unsigned char *bytes, uint64_t size) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t whole = size & ~uint64_t{7}, at = 0;
  // Four words a turn, which spares three quarters of the loop's own steps.
  for (; at + 32 <= whole; at += 32) {
    hash = (hash ^ ReadNumber(bytes + at, 8)) * kPrime;
    hash = (hash ^ ReadNumber(bytes + at + 8, 8)) * kPrime;
    hash = (hash ^ ReadNumber(bytes + at + 16, 8)) * kPrime;
    hash = (hash ^ ReadNumber(bytes + at + 24, 8)) * kPrime;
  }
  for (; at < whole; at += 8) hash = (hash ^ ReadNumber(bytes + at, 8)) * kPrime;
  if (whole < size) hash = (hash ^ ReadNumber(bytes + whole, static_cast<int>(size - whole))) * kPrime;
  return hash;
}

int ReadPayload(const unsigned char *file, size_t size, Payload *payload) {
  if (size < kTrailerSize) return 0;
  const unsigned char *trailer = file + size - kTrailerSize;
  if (memcmp(trailer + kTrailerSize - 8, kMagic, 8) != 0) return 0;
  if (memcmp(trailer, kMagic, 8) != 0) return FatalError("Payload of executable has a damaged trailer!");
  if (ReadNumber(trailer + 8, 4) != kPayloadVersion)
    return FatalError("Payload of executable is of another version than the launcher's!");
  uint64_t count = ReadNumber(trailer + 12, 4);
  uint64_t members_offset = ReadNumber(trailer + 16, 8), members_size = ReadNumber(trailer + 24, 8);
  uint64_t index_offset = ReadNumber(trailer + 32, 8), index_size = ReadNumber(trailer + 40, 8);
  uint64_t before_trailer = size - kTrailerSize;
  // The index ends where the trailer begins, and the members end before it.
  if (index_offset > before_trailer || index_size != before_trailer - index_offset ||
      members_offset > index_offset || members_size > index_offset - members_offset)
    return FatalError("Payload of executable is truncated!");
  if (count > index_size / kIndexEntrySize) return FatalError("Payload of executable is truncated!");
  if (PayloadHash(file + index_offset, index_size) != ReadNumber(trailer + 48, 8))
    return FatalError("Payload of executable has a damaged index!");
  payload->members = file + members_offset;
  payload->members_size = members_size;
  payload->entries = file + index_offset;
  payload->count = static_cast<uint32_t>(count);
  payload->names = reinterpret_cast<const char *>(file + index_offset + count * kIndexEntrySize);
  payload->names_size = index_size - count * kIndexEntrySize;
  return CheckEntries(payload) == 0 ? 1 : -1;
}

Member MemberAt(const Payload *payload, uint32_t at) {
  const unsigned char *entry = payload->entries + static_cast<size_t>(at) * kIndexEntrySize;
  Member member;
  member.bytes = payload->members + ReadNumber(entry, 8);
  member.size = static_cast<size_t>(ReadNumber(entry + 8, 8));
  member.hash = ReadNumber(entry + 16, 8);
  member.name = payload->names + ReadNumber(entry + 24, 4);
  member.name_length = static_cast<size_t>(ReadNumber(entry + 28, 2));
  member.kind = entry[30];
  member.flags = entry[31];
  return member;
}

uint32_t LowerBound(const Payload *payload, const char *prefix, size_t length) {
  uint32_t low = 0, high = payload->count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    Member member = MemberAt(payload, middle);
    if (CompareNames(member.name, member.name_length, prefix, length) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

int64_t FindMember(const Payload *payload, const char *name, size_t length) {
  uint32_t at = LowerBound(payload, name, length);
  if (at == payload->count) return -1;
  Member member = MemberAt(payload, at);
  return CompareNames(member.name, member.name_length, name, length) == 0 ? static_cast<int64_t>(at) : -1;
}
