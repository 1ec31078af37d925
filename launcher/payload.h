// The payload that a one-file installation carries after the launcher's ELF
// image: the members' bytes, a sorted index of their names and a trailer of
// fixed size at the very end of the file.
//
//   file:    [ELF image][members][index][trailer]
//   index:   count entries of kIndexEntrySize bytes, then the names back to
//            back; entries sorted by name (bytewise), names unique
//   entry:   u64 offset (from the first member), u64 size, u64 hash of the
//            member's bytes, u32 name offset (from the first name), u16 name
//            length, u8 kind, u8 flags
//   trailer: "PYLPAYLD", u32 version, u32 count, u64 members' offset (from
//            the start of the file), u64 members' size, u64 index offset,
//            u64 index size, u64 hash of the index, "PYLPAYLD"
//   hash:    FNV-1a's steps over the u64 words of the index or a member (the
//            last one padded with zero bytes): h = 0xcbf29ce484222325, then
//            for each word h = (h ^ word) * 0x100000001b3
// All numbers are little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kTrailerSize = 64;
constexpr size_t kIndexEntrySize = 32;
constexpr uint32_t kPayloadVersion = 3;

// What a member is, as the packager recorded it.
enum MemberKind : uint8_t {
  kMemberData = 0,
  kMemberModule = 1,     // bytecode: a .pyc image
  kMemberExtension = 2,  // an extension module
  kMemberLibrary = 3,    // a shared library
  kMemberKinds
};

// A validated payload inside a file image of the caller's.
struct Payload {
  const unsigned char *members;
  uint64_t members_size;
  const unsigned char *entries;
  uint32_t count;
  const char *names;
  uint64_t names_size;
};

// One member, pointing into the file image.
struct Member {
  const char *name;
  size_t name_length;
  const unsigned char *bytes;
  size_t size;
  uint64_t hash;  // what the packager found the bytes to hash to
  uint8_t kind;
  uint8_t flags;
};

// Returns 1 with *payload set when the size bytes at file end in a trailer
// and every offset, size, name and the order of the index hold; 0 when they
// end in no trailer; -1 after reporting what is wrong.
int ReadPayload(const unsigned char *file, size_t size, Payload *payload);

// Returns the hash of the size bytes at bytes, as the index and every
// member are checked.
uint64_t PayloadHash(const unsigned char *bytes, uint64_t size);

// Returns the member at position at (below payload->count) of the index.
Member MemberAt(const Payload *payload, uint32_t at);

// Returns the position of the member called name (length bytes), or -1.
int64_t FindMember(const Payload *payload, const char *name, size_t length);

// Returns the first position whose name is not below prefix (length bytes).
uint32_t LowerBound(const Payload *payload, const char *prefix, size_t length);
