// The OpenPGP verifier: a packet reader for exactly what version 4 DSA keys
// and SHA-1 signatures need, a key ring of two slots (the master key, and a
// work key the master certified) and the DSA check on our own integers.
// Nothing is signed or decrypted here.
//
// A ring belongs to one thread at a time. Every operation clears the ring's
// error first; on failure it answers -1 with *error pointing at the ring's
// text, which stays valid until the next operation on the ring, and the slot
// it was filling is left empty. Each parsed packet goes to the diagnostics
// sink as one line of its parse tree.
#pragma once
#include <cstddef>
#include <cstdint>

// Appends text (not terminated) to the owner's diagnostics.
using PgpDiagnosticsSink = void (*)(void* argument, const char* text, size_t length);

struct PgpKeyRing;

// One piece of the signed data.
struct PgpDataRecord {
  const void* data;
  size_t length;
};

// Null when the ring cannot be allocated. A null sink discards.
PgpKeyRing* pgp_ring_create(PgpDiagnosticsSink sink, void* argument);
void pgp_ring_free(PgpKeyRing* ring);

// The first public key of the binary key into the master slot; no
// certificate is checked.
int pgp_set_master_key(PgpKeyRing* ring, const void* key, size_t length, const char** error);
// The first public key of the binary key into the work slot, when a user ID
// of it carries a certification by the master key.
int pgp_install_work_key(PgpKeyRing* ring, const void* key, size_t length, const char** error);
// A binary detached signature over the concatenation of the records, made
// by the work key.
int pgp_verify(PgpKeyRing* ring, const PgpDataRecord* records, size_t count, const void* signature,
               size_t signature_length, const char** error);
