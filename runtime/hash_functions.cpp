// The streaming hash functions that the runtime's built-in _md5, _sha1, _sha2,
// _sha3 and _blake2 modules call (CPython's HACL* interface, renamed with the
// prefix _Py_LibHacl_), for runtime archives that call them without
// containing them, as Debian's 3.14 and 3.15 do. The work is done by
// OpenSSL's libcrypto (MD5, SHA-1, SHA-2, SHA-3 and SHAKE) and libb2 (BLAKE2
// with its whole parameter block), both linked into the executable and kept
// out of its dynamic symbol table, so that an extension module that brings
// its own libcrypto still gets that one.
//
// The interface, as the modules use it: a streaming state is an opaque
// pointer that malloc returns (null when memory runs out) and free releases;
// copy returns an independent copy; update returns 0, or non-zero once the
// whole input exceeds what the algorithm takes; digest reports everything fed
// so far and leaves the state usable, and the modules ignore what it returns,
// so it must not fail. Where and how memory is taken is as in CPython's own
// HACL* code, so that the runtime's allocation hooks see the same: malloc and
// copy take the C library's memory (as does libcrypto here), digest and
// update none.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <blake2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The interface's error codes.
constexpr uint8_t kSuccess = 0;
constexpr uint8_t kInvalidAlgorithm = 1;
constexpr uint8_t kInvalidLength = 2;
constexpr uint8_t kMaximumLengthExceeded = 3;
constexpr uint8_t kOutOfMemory = 4;

// Returns a new zeroed allocation of size bytes or null; the caller releases
// it with free.
void *NewState(size_t size) { return calloc(1, size); }

// Returns an allocation holding a byte copy of the size bytes at state, or
// null; the caller releases it with free.
void *CopyState(const void *state, size_t size) {
  void *copy = malloc(size);
  if (copy != nullptr) memcpy(copy, state, size);
  return copy;
}

// Returns whether length more bytes keep *total within limit, and counts them.
bool Count(uint64_t *total, uint32_t length, uint64_t limit) {
  if (*total > limit - length) return false;
  *total += length;
  return true;
}

// MD5, SHA-1 and SHA-2 take at most 2^61 - 1 bytes (their length field
// counts bits in 64); SHA-384 and SHA-512 more than a counter of bytes can
// hold.
constexpr uint64_t kMerkleDamgardLimit = (uint64_t{1} << 61) - 1;

// libcrypto's own contexts are plain structures of the state: a byte copy is
// an independent state, and the final step on a copy leaves the original
// usable.
struct Md5State {
  MD5_CTX context;
  uint64_t total;
};
struct Sha1State {
  SHA_CTX context;
  uint64_t total;
};
// SHA-224 shares SHA-256's functions and SHA-384 SHA-512's: the context
// carries the variant.
struct Sha256State {
  SHA256_CTX context;
  uint64_t total;
};
struct Sha512State {
  SHA512_CTX context;
  uint64_t total;
};

// Returns a new state initialised by init, or null; released by the
// family's free.
template <typename State, typename Init>
State *NewMdState(Init init) {
  State *state = static_cast<State *>(NewState(sizeof(State)));
  if (state != nullptr) init(&state->context);
  return state;
}

// Returns the update's error code after feeding length bytes.
template <typename State, typename Update>
uint8_t UpdateMdState(State *state, const uint8_t *data, uint32_t length, uint64_t limit, Update update) {
  if (!Count(&state->total, length, limit)) return kMaximumLengthExceeded;
  update(&state->context, data, length);
  return kSuccess;
}

}  // namespace

#define HACL(name) _Py_LibHacl_Hacl_Hash_##name

extern "C" {

Md5State *HACL(MD5_malloc)() { return NewMdState<Md5State>(MD5_Init); }
Md5State *HACL(MD5_copy)(Md5State *state) { return static_cast<Md5State *>(CopyState(state, sizeof *state)); }
void HACL(MD5_free)(Md5State *state) { free(state); }
uint8_t HACL(MD5_update)(Md5State *state, const uint8_t *data, uint32_t length) {
  return UpdateMdState(state, data, length, kMerkleDamgardLimit, MD5_Update);
}
void HACL(MD5_digest)(Md5State *state, uint8_t *out) {
  MD5_CTX copy = state->context;
  MD5_Final(out, &copy);
}

Sha1State *HACL(SHA1_malloc)() { return NewMdState<Sha1State>(SHA1_Init); }
Sha1State *HACL(SHA1_copy)(Sha1State *state) { return static_cast<Sha1State *>(CopyState(state, sizeof *state)); }
void HACL(SHA1_free)(Sha1State *state) { free(state); }
uint8_t HACL(SHA1_update)(Sha1State *state, const uint8_t *data, uint32_t length) {
  return UpdateMdState(state, data, length, kMerkleDamgardLimit, SHA1_Update);
}
void HACL(SHA1_digest)(Sha1State *state, uint8_t *out) {
  SHA_CTX copy = state->context;
  SHA1_Final(out, &copy);
}

Sha256State *HACL(SHA2_malloc_256)() { return NewMdState<Sha256State>(SHA256_Init); }
Sha256State *HACL(SHA2_malloc_224)() { return NewMdState<Sha256State>(SHA224_Init); }
Sha256State *HACL(SHA2_copy_256)(Sha256State *state) {
  return static_cast<Sha256State *>(CopyState(state, sizeof *state));
}
void HACL(SHA2_free_256)(Sha256State *state) { free(state); }
uint8_t HACL(SHA2_update_256)(Sha256State *state, const uint8_t *data, uint32_t length) {
  return UpdateMdState(state, data, length, kMerkleDamgardLimit, SHA256_Update);
}
// Writes the whole 32-byte chaining value, also for a SHA-224 state, whose
// digest is its first 28 bytes: the caller's buffer is that long.
void HACL(SHA2_digest_256)(Sha256State *state, uint8_t *out) {
  SHA256_CTX copy = state->context;
  copy.md_len = SHA256_DIGEST_LENGTH;
  SHA256_Final(out, &copy);
}

Sha512State *HACL(SHA2_malloc_512)() { return NewMdState<Sha512State>(SHA512_Init); }
Sha512State *HACL(SHA2_malloc_384)() { return NewMdState<Sha512State>(SHA384_Init); }
Sha512State *HACL(SHA2_copy_512)(Sha512State *state) {
  return static_cast<Sha512State *>(CopyState(state, sizeof *state));
}
void HACL(SHA2_free_512)(Sha512State *state) { free(state); }
uint8_t HACL(SHA2_update_512)(Sha512State *state, const uint8_t *data, uint32_t length) {
  return UpdateMdState(state, data, length, UINT64_MAX, SHA512_Update);
}
// As for SHA-224: the whole 64-byte chaining value, of which SHA-384 is the
// first 48 bytes.
void HACL(SHA2_digest_512)(Sha512State *state, uint8_t *out) {
  SHA512_CTX copy = state->context;
  copy.md_len = SHA512_DIGEST_LENGTH;
  SHA512_Final(out, &copy);
}

}  // extern "C"

namespace {

// SHA-3 and SHAKE have no context structure of libcrypto's own, so they go
// through its digest interface. The algorithm numbers are the interface's.
struct Sha3Algorithm {
  uint8_t number;
  const char *name;
  uint32_t block_length;
  uint32_t hash_length;  // 0 for an extendable-output function
};
constexpr Sha3Algorithm kSha3Algorithms[] = {
    {8, "SHA3-256", 136, 32}, {9, "SHA3-224", 144, 28},  {10, "SHA3-384", 104, 48},
    {11, "SHA3-512", 72, 64}, {12, "SHAKE128", 168, 0}, {13, "SHAKE256", 136, 0},
};
constexpr int kSha3Count = sizeof kSha3Algorithms / sizeof kSha3Algorithms[0];

// context takes the input; digest and squeeze finish a copy of it in finish,
// a context of the same algorithm, which libcrypto from 3.6 on copies into
// in place: so they allocate nothing and cannot run out of memory. Two of
// them never run at once on one state: the modules call them holding the
// object's lock or the GIL.
struct Sha3State {
  const Sha3Algorithm *algorithm;
  EVP_MD_CTX *context;
  EVP_MD_CTX *finish;
  uint64_t total;
};
static_assert(OPENSSL_VERSION_NUMBER >= 0x30600000L,
              "SHA-3's digest needs libcrypto 3.6's copy of a digest context that allocates nothing");

EVP_MD *sha3_digests[kSha3Count];
pthread_once_t sha3_once = PTHREAD_ONCE_INIT;

// Prepares this copy of libcrypto once: it reads no configuration file
// (OPENSSL_CONF or the system's openssl.cnf could load providers into the
// process or change what a name means) and registers no exit handler; the
// digests come from its built-in default provider.
void SetUpSha3() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return;
  for (int i = 0; i < kSha3Count; i++) sha3_digests[i] = EVP_MD_fetch(nullptr, kSha3Algorithms[i].name, "provider=default");
}

// Returns the digest of algorithm index i, or null when libcrypto has none.
const EVP_MD *Sha3Digest(int i) {
  pthread_once(&sha3_once, SetUpSha3);
  return sha3_digests[i];
}

// Returns a new digest context holding a copy of context, or null; the
// caller releases it with EVP_MD_CTX_free.
EVP_MD_CTX *CopyContext(const EVP_MD_CTX *context) {
  EVP_MD_CTX *copy = EVP_MD_CTX_new();
  if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, context) != 1) {
    EVP_MD_CTX_free(copy);
    copy = nullptr;
  }
  return copy;
}

}  // namespace

extern "C" {

void HACL(SHA3_free)(Sha3State *state) {
  if (state == nullptr) return;
  EVP_MD_CTX_free(state->context);
  EVP_MD_CTX_free(state->finish);
  free(state);
}

Sha3State *HACL(SHA3_malloc)(uint8_t number) {
  int i = 0;
  while (i < kSha3Count && kSha3Algorithms[i].number != number) i++;
  if (i == kSha3Count) return nullptr;
  const EVP_MD *digest = Sha3Digest(i);
  if (digest == nullptr) return nullptr;
  Sha3State *state = static_cast<Sha3State *>(NewState(sizeof(Sha3State)));
  if (state == nullptr) return nullptr;
  state->algorithm = &kSha3Algorithms[i];
  state->context = EVP_MD_CTX_new();
  state->finish = EVP_MD_CTX_new();
  if (state->context == nullptr || state->finish == nullptr ||
      EVP_DigestInit_ex(state->context, digest, nullptr) != 1 || EVP_DigestInit_ex(state->finish, digest, nullptr) != 1) {
    HACL(SHA3_free)(state);
    return nullptr;
  }
  return state;
}

Sha3State *HACL(SHA3_copy)(Sha3State *state) {
  Sha3State *copy = static_cast<Sha3State *>(NewState(sizeof(Sha3State)));
  if (copy == nullptr) return nullptr;
  *copy = *state;
  copy->context = CopyContext(state->context);
  copy->finish = CopyContext(state->context);
  if (copy->context == nullptr || copy->finish == nullptr) {
    HACL(SHA3_free)(copy);
    return nullptr;
  }
  return copy;
}

uint8_t HACL(SHA3_update)(Sha3State *state, const uint8_t *data, uint32_t length) {
  if (!Count(&state->total, length, UINT64_MAX)) return kMaximumLengthExceeded;
  return EVP_DigestUpdate(state->context, data, length) == 1 ? kSuccess : kOutOfMemory;
}

uint32_t HACL(SHA3_block_len)(Sha3State *state) { return state->algorithm->block_length; }
uint32_t HACL(SHA3_hash_len)(Sha3State *state) { return state->algorithm->hash_length; }
bool HACL(SHA3_is_shake)(Sha3State *state) { return state->algorithm->hash_length == 0; }

uint8_t HACL(SHA3_digest)(Sha3State *state, uint8_t *out) {
  if (state->algorithm->hash_length == 0) return kInvalidAlgorithm;
  if (EVP_MD_CTX_copy_ex(state->finish, state->context) != 1) return kOutOfMemory;
  return EVP_DigestFinal_ex(state->finish, out, nullptr) == 1 ? kSuccess : kOutOfMemory;
}

// The first length bytes of the output of everything fed so far; the same
// bytes again on the next call.
uint8_t HACL(SHA3_squeeze)(Sha3State *state, uint8_t *out, uint32_t length) {
  if (state->algorithm->hash_length != 0) return kInvalidAlgorithm;
  if (length == 0) return kInvalidLength;
  if (EVP_MD_CTX_copy_ex(state->finish, state->context) != 1) return kOutOfMemory;
  return EVP_DigestFinalXOF(state->finish, out, length) == 1 ? kSuccess : kOutOfMemory;
}

}  // extern "C"

namespace {

// The interface's BLAKE2 parameters: the parameter block of RFC 7693 field
// by field, salt and personalisation by pointer (16 bytes each for BLAKE2b,
// 8 for BLAKE2s, whose node offset has 48 bits).
struct Blake2Parameters {
  uint8_t digest_length;
  uint8_t key_length;
  uint8_t fanout;
  uint8_t depth;
  uint32_t leaf_length;
  uint64_t node_offset;
  uint8_t node_depth;
  uint8_t inner_length;
  const uint8_t *salt;
  const uint8_t *personal;
};

// What info returns, by value.
struct Blake2Info {
  uint8_t key_length;
  uint8_t digest_length;
  bool last_node;
};

// libb2's states are plain structures too; a byte copy is independent.
struct Blake2bState {
  blake2b_state state;
  uint8_t key_length;
  uint64_t total_high, total;  // 128 bits
};
struct Blake2sState {
  blake2s_state state;
  uint8_t key_length;
  uint64_t total;
};

// Fills block with parameters in libb2's layout; returns false for lengths
// out of the algorithm's range.
template <typename Block>
bool FillBlock(Block *block, const Blake2Parameters *parameters, size_t max_output, size_t max_key) {
  if (parameters->digest_length == 0 || parameters->digest_length > max_output || parameters->key_length > max_key)
    return false;
  memset(block, 0, sizeof *block);
  block->digest_length = parameters->digest_length;
  block->key_length = parameters->key_length;
  block->fanout = parameters->fanout;
  block->depth = parameters->depth;
  block->leaf_length = parameters->leaf_length;
  block->node_depth = parameters->node_depth;
  block->inner_length = parameters->inner_length;
  if (parameters->salt != nullptr) memcpy(block->salt, parameters->salt, sizeof block->salt);
  if (parameters->personal != nullptr) memcpy(block->personal, parameters->personal, sizeof block->personal);
  return true;
}

// Returns a new state for the parameters, key (key_length bytes) and
// last-node flag, or null; released by the family's free. A key is the first
// block of the input, padded with zeros.
template <typename State, typename Block, size_t kBlockBytes, typename InitParam, typename Update>
State *NewBlake2State(const Blake2Parameters *parameters, bool last_node, const uint8_t *key, size_t max_output,
                      size_t max_key, InitParam init_param, Update update) {
  Block block;
  if (!FillBlock(&block, parameters, max_output, max_key)) return nullptr;
  if constexpr (sizeof block.node_offset == 8) {
    block.node_offset = parameters->node_offset;
  } else {
    for (size_t i = 0; i < sizeof block.node_offset; i++)
      block.node_offset[i] = static_cast<uint8_t>(parameters->node_offset >> (8 * i));
  }
  State *state = static_cast<State *>(NewState(sizeof(State)));
  if (state == nullptr) return nullptr;
  if (init_param(&state->state, &block) != 0) {
    free(state);
    return nullptr;
  }
  state->state.last_node = last_node ? 1 : 0;
  state->key_length = parameters->key_length;
  if (parameters->key_length > 0) {
    uint8_t padded[kBlockBytes] = {};
    memcpy(padded, key, parameters->key_length);
    update(&state->state, padded, sizeof padded);
    OPENSSL_cleanse(padded, sizeof padded);
  }
  return state;
}

}  // namespace

extern "C" {

Blake2bState *HACL(Blake2b_malloc_with_params_and_key)(const Blake2Parameters *parameters, bool last_node,
                                                       const uint8_t *key) {
  return NewBlake2State<Blake2bState, blake2b_param, BLAKE2B_BLOCKBYTES>(
      parameters, last_node, key, BLAKE2B_OUTBYTES, BLAKE2B_KEYBYTES, blake2b_init_param, blake2b_update);
}
Blake2bState *HACL(Blake2b_copy)(Blake2bState *state) {
  return static_cast<Blake2bState *>(CopyState(state, sizeof *state));
}
void HACL(Blake2b_free)(Blake2bState *state) {
  if (state != nullptr) OPENSSL_cleanse(state, sizeof *state);
  free(state);
}
// BLAKE2b counts 2^128 - 1 bytes.
uint8_t HACL(Blake2b_update)(Blake2bState *state, const uint8_t *data, uint32_t length) {
  if (!Count(&state->total, length, UINT64_MAX)) {
    if (state->total_high == UINT64_MAX) return kMaximumLengthExceeded;
    state->total_high++;
    state->total += length;
  }
  blake2b_update(&state->state, data, length);
  return kSuccess;
}
uint8_t HACL(Blake2b_digest)(Blake2bState *state, uint8_t *out) {
  blake2b_state copy = state->state;
  blake2b_final(&copy, out, copy.outlen);
  OPENSSL_cleanse(&copy, sizeof copy);
  return state->state.outlen;
}
Blake2Info HACL(Blake2b_info)(Blake2bState *state) {
  return Blake2Info{state->key_length, state->state.outlen, state->state.last_node != 0};
}

Blake2sState *HACL(Blake2s_malloc_with_params_and_key)(const Blake2Parameters *parameters, bool last_node,
                                                       const uint8_t *key) {
  return NewBlake2State<Blake2sState, blake2s_param, BLAKE2S_BLOCKBYTES>(
      parameters, last_node, key, BLAKE2S_OUTBYTES, BLAKE2S_KEYBYTES, blake2s_init_param, blake2s_update);
}
Blake2sState *HACL(Blake2s_copy)(Blake2sState *state) {
  return static_cast<Blake2sState *>(CopyState(state, sizeof *state));
}
void HACL(Blake2s_free)(Blake2sState *state) {
  if (state != nullptr) OPENSSL_cleanse(state, sizeof *state);
  free(state);
}
// BLAKE2s counts 2^64 - 1 bytes.
uint8_t HACL(Blake2s_update)(Blake2sState *state, const uint8_t *data, uint32_t length) {
  if (!Count(&state->total, length, UINT64_MAX)) return kMaximumLengthExceeded;
  blake2s_update(&state->state, data, length);
  return kSuccess;
}
uint8_t HACL(Blake2s_digest)(Blake2sState *state, uint8_t *out) {
  blake2s_state copy = state->state;
  blake2s_final(&copy, out, copy.outlen);
  OPENSSL_cleanse(&copy, sizeof copy);
  return state->state.outlen;
}
Blake2Info HACL(Blake2s_info)(Blake2sState *state) {
  return Blake2Info{state->key_length, state->state.outlen, state->state.last_node != 0};
}

// The vectorised variants, which the module picks by the processor it finds,
// have the same interface; libb2 makes that choice itself.
#define SAME_AS(variant, plain)                                                                          \
  Blake2##plain##State *HACL(Blake2##variant##_malloc_with_params_and_key)(                                 \
      const Blake2Parameters *parameters, bool last_node, const uint8_t *key) {                              \
    return HACL(Blake2##plain##_malloc_with_params_and_key)(parameters, last_node, key);                    \
  }                                                                                                          \
  Blake2##plain##State *HACL(Blake2##variant##_copy)(Blake2##plain##State * state) {                         \
    return HACL(Blake2##plain##_copy)(state);                                                                \
  }                                                                                                          \
  void HACL(Blake2##variant##_free)(Blake2##plain##State * state) { HACL(Blake2##plain##_free)(state); }    \
  uint8_t HACL(Blake2##variant##_update)(Blake2##plain##State * state, const uint8_t *data, uint32_t length) { \
    return HACL(Blake2##plain##_update)(state, data, length);                                                \
  }                                                                                                          \
  uint8_t HACL(Blake2##variant##_digest)(Blake2##plain##State * state, uint8_t *out) {                       \
    return HACL(Blake2##plain##_digest)(state, out);                                                         \
  }                                                                                                          \
  Blake2Info HACL(Blake2##variant##_info)(Blake2##plain##State * state) { return HACL(Blake2##plain##_info)(state); }

SAME_AS(b_Simd256, b)
SAME_AS(s_Simd128, s)

}  // extern "C"
