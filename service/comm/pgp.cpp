#include "service/comm/pgp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "service/comm/digests.h"
#include "service/comm/pgp_mpi.h"

using vyk::pgp::Mpi;

namespace {

// ---- parse trees ----

// A parsed value: an integer, a name (a label and its value; a marker when
// the value is absent), a byte string, a number or a list.
struct Node {
  enum class Kind { kInt, kName, kBytes, kMpi, kList };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  int64_t number = 0;
  const char* label = nullptr;
  std::unique_ptr<Node> value;
  std::vector<uint8_t> bytes;
  Mpi mpi;
  std::vector<std::unique_ptr<Node>> items;

  // The value of the first name with this label among a list's items.
  const Node* Field(const char* name) const {
    for (const auto& item : items)
      if (item->kind == Kind::kName && std::strcmp(item->label, name) == 0) return item.get();
    return nullptr;
  }
  const Node* FieldValue(const char* name, Kind want) const {
    const Node* f = Field(name);
    return f && f->value && f->value->kind == want ? f->value.get() : nullptr;
  }
};
using NodePtr = std::unique_ptr<Node>;

NodePtr Int(int64_t v) {
  auto n = std::make_unique<Node>(Node::Kind::kInt);
  n->number = v;
  return n;
}
NodePtr Name(const char* label, NodePtr value = nullptr) {
  auto n = std::make_unique<Node>(Node::Kind::kName);
  n->label = label;
  n->value = std::move(value);
  return n;
}
NodePtr Bytes(const uint8_t* p, size_t len) {
  auto n = std::make_unique<Node>(Node::Kind::kBytes);
  n->bytes.assign(p, p + len);
  return n;
}
NodePtr Number(Mpi v) {
  auto n = std::make_unique<Node>(Node::Kind::kMpi);
  n->mpi = std::move(v);
  return n;
}
NodePtr List() { return std::make_unique<Node>(Node::Kind::kList); }

void Render(const Node& n, std::string* out) {
  char buf[32];
  switch (n.kind) {
    case Node::Kind::kInt:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.number));
      *out += buf;
      break;
    case Node::Kind::kName:
      *out += ':';
      *out += n.label;
      if (n.value) {
        *out += ' ';
        Render(*n.value, out);
      }
      break;
    case Node::Kind::kBytes:
      for (uint8_t b : n.bytes) {
        std::snprintf(buf, sizeof buf, "#x%02x", b);
        *out += buf;
      }
      break;
    case Node::Kind::kMpi:
      *out += '"';
      *out += n.mpi.Hex();
      *out += '"';
      break;
    case Node::Kind::kList:
      *out += '(';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) *out += ' ';
        Render(*n.items[i], out);
      }
      *out += ')';
      break;
  }
}

// ---- tables ----

constexpr int kTagSignature = 2, kTagPublicKey = 6, kTagUserId = 13, kTagPublicSubkey = 14;

const char* const kPacketNames[20] = {"RESERVED",
                                      "PUBLIC_ENCRYPTED_SESSION_KEY",
                                      "SIGNATURE",
                                      "SYMMKEY_ENCRYPTED_SESSION_KEY",
                                      "ONE_PASS_SIGNATURE",
                                      "SECRET_KEY",
                                      "PUBLIC_KEY",
                                      "SECRET_SUBKEY",
                                      "COMPRESSED_DATA",
                                      "SYMMETRICALLY_ENCRYPTED_DATA",
                                      "MARKER_POINT",
                                      "LITERAL_DATA",
                                      "TRUST",
                                      "USER_ID",
                                      "PUBLIC_SUBKEY",
                                      nullptr,
                                      nullptr,
                                      "USER_ATTRIBUTE",
                                      "SYMM_ENCRYPTED_INT_PROTECTED_DATA",
                                      "MODIFICATION_DETECTION_CODE"};

enum class SubKind { kNone, kInt32, kBool, kTrust, kNamed, kRevocationKey, kIssuer, kKeyFlags };
struct Subpacket {
  const char* label;
  SubKind kind;
};
Subpacket SubpacketOf(int type) {
  switch (type) {
    case 2:
      return {"CREATION_TIME", SubKind::kInt32};
    case 3:
      return {"EXPIRATION_TIME", SubKind::kInt32};
    case 4:
      return {"EXPORTABLE_CERT", SubKind::kBool};
    case 5:
      return {"TRUST_SIGNATURE", SubKind::kTrust};
    case 6:
      return {"REGULAR_EXPRESSION", SubKind::kNamed};
    case 7:
      return {"REVOKABLE", SubKind::kBool};
    case 9:
      return {"KEY_EXPIRATION_TIME", SubKind::kInt32};
    case 11:
      return {"KEY_PREFERRED_SYMMETRIC", SubKind::kNamed};
    case 12:
      return {"REVOCATION_KEY", SubKind::kRevocationKey};
    case 16:
      return {"ISSUER", SubKind::kIssuer};
    case 20:
      return {"NOTATION_DATA", SubKind::kNamed};
    case 21:
      return {"PREFERRED_HASH_ALGORITHMS", SubKind::kNamed};
    case 22:
      return {"PREFERRED_COMPRESSION_ALGORITHMS", SubKind::kNamed};
    case 23:
      return {"KEYSERVER_PREFERENCES", SubKind::kNamed};
    case 24:
      return {"PREFERRED_KEY_SERVER", SubKind::kNamed};
    case 25:
      return {"PRIMARY_USER_ID", SubKind::kNamed};
    case 26:
      return {"POLICY_URI", SubKind::kNamed};
    case 27:
      return {"KEY_FLAGS", SubKind::kKeyFlags};
    case 28:
      return {"SIGNERS_USER_ID", SubKind::kNamed};
    case 29:
      return {"REASON_FOR_REVOCATION", SubKind::kNamed};
    case 30:
      return {"FEATURES", SubKind::kNamed};
    case 31:
      return {"SIGNATURE_TARGET", SubKind::kNamed};
    case 32:
      return {"EMBEDDED_SIGNATURE", SubKind::kNamed};
    default:
      return {nullptr, SubKind::kNone};
  }
}

constexpr struct {
  uint8_t bit;
  const char* label;
} kKeyFlags[] = {{0x01, "CERTIFY_OTHER_KEYS"},    {0x02, "SIGN_DATA"},
                 {0x04, "ENCRYPT_COMMUNICATION"}, {0x08, "ENCRYPT_STORAGE"},
                 {0x10, "PRIVATE_KEY_SPLIT"},     {0x20, "AUTHENTICATION"},
                 {0x80, "PRIVATE_KEY_SHARED"}};

constexpr int kAlgorithmDsa = 17, kHashSha1 = 2;

}  // namespace

// ---- the ring ----

struct PgpKey {
  bool present = false;
  Mpi p, q, g, y;
  uint8_t keyid[8] = {};
  // g and y prepared modulo p at the key's first check, for all the rest.
  mutable std::shared_ptr<const vyk::pgp::DualPowMod> powers;
};

struct PgpKeyRing {
  PgpKey master;
  PgpKey work;
  char error[2048] = {};
  PgpDiagnosticsSink sink = nullptr;
  void* sink_argument = nullptr;
};

namespace {

// One operation on a ring: the first failure's text wins.
class Op {
 public:
  explicit Op(PgpKeyRing* ring) : ring_(ring) { ring_->error[0] = 0; }
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (ring_->error[0] == 0) {
      va_list ap;
      va_start(ap, format);
      int n = std::vsnprintf(ring_->error, sizeof ring_->error, format, ap);
      va_end(ap);
      if (n < 0) std::snprintf(ring_->error, sizeof ring_->error, "%s", std::strerror(errno));
    }
    return false;
  }
  int Result(bool ok, const char** error) {
    if (error) *error = ring_->error;
    return ok ? 0 : -1;
  }
  void Dump(const Node& tree) {
    if (!ring_->sink) return;
    std::string text;
    Render(tree, &text);
    text += '\n';
    ring_->sink(ring_->sink_argument, text.data(), text.size());
  }
  PgpKeyRing* ring() const { return ring_; }

 private:
  PgpKeyRing* ring_;
};

// A byte view; every read past its end fails the operation.
class Reader {
 public:
  Reader(Op* op, const uint8_t* p, size_t n) : op_(op), p_(p), n_(n) {}
  size_t left() const { return n_ - pos_; }
  const uint8_t* here() const { return p_ + pos_; }
  bool Take(size_t n, const uint8_t** out) {
    if (left() < n) return op_->Fail("packet ended prematurely");
    *out = p_ + pos_;
    pos_ += n;
    return true;
  }
  bool U8(uint32_t* v) {
    const uint8_t* b = nullptr;
    if (!Take(1, &b)) return false;
    *v = b[0];
    return true;
  }
  bool U16(uint32_t* v) {
    const uint8_t* b = nullptr;
    if (!Take(2, &b)) return false;
    *v = uint32_t{b[0]} << 8 | b[1];
    return true;
  }
  bool U32(uint32_t* v) {
    const uint8_t* b = nullptr;
    if (!Take(4, &b)) return false;
    *v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return true;
  }
  // An OpenPGP number: a two-octet bit count, then its octets.
  bool Number(NodePtr* out) {
    uint32_t bits = 0;
    const uint8_t* b = nullptr;
    if (!U16(&bits) || !Take((bits + 7) / 8, &b)) return false;
    *out = ::Number(Mpi::FromBytes(b, (bits + 7) / 8));
    return true;
  }

 private:
  Op* op_;
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// ---- packet bodies ----

bool ReadPublicKey(Op* op, const uint8_t* body, size_t n, Node* fields) {
  Reader in(op, body, n);
  uint32_t version = 0;
  if (!in.U8(&version)) return false;
  if (version == 4) {
    uint32_t created = 0, algorithm = 0;
    if (!in.U32(&created) || !in.U8(&algorithm)) return false;
    fields->items.push_back(Name("CREATION_TIME", Int(created)));
    fields->items.push_back(Name("PK_ALGORITHM", Int(algorithm)));
    if (algorithm == kAlgorithmDsa) {
      auto numbers = List();
      static const char* const kLabels[] = {"DSA_P", "DSA_Q", "DSA_G", "DSA_Y"};
      for (const char* label : kLabels) {
        NodePtr v;
        if (!in.Number(&v)) return false;
        numbers->items.push_back(Name(label, std::move(v)));
      }
      fields->items.push_back(Name("PUBLIC_KEY", std::move(numbers)));
    } else {
      fields->items.push_back(Name("UNSUPPORTED"));
    }
  } else if (version == 3) {
    fields->items.push_back(Name("UNSUPPORTED"));
  } else {
    return op->Fail("Invalid public key version");
  }
  fields->items.push_back(Name("WHOLE_PACKET", Bytes(body + 1, n - 1)));
  // Fingerprint: SHA-1 of 0x99, the body's two-octet length and the body.
  Sha1Context c;
  sha1_reset(&c);
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  sha1_input(&c, head, 3);
  sha1_input(&c, body, n);
  sha1_result(&c);
  uint8_t fingerprint[20];
  sha1_digest_bytes(&c, fingerprint);
  fields->items.push_back(Name("FINGERPRINT", Bytes(fingerprint, 20)));
  fields->items.push_back(Name("KEYID", Bytes(fingerprint + 12, 8)));
  return true;
}

bool ReadSubpackets(Op* op, const uint8_t* area, size_t n, Node* list) {
  if (n == 0) return op->Fail("empty subpacket");
  Reader in(op, area, n);
  while (in.left() > 0) {
    uint32_t first = 0, length = 0;
    if (!in.U8(&first)) return false;
    if (first < 192) {
      length = first;
    } else if (first < 224) {
      uint32_t second = 0;
      if (!in.U8(&second)) return false;
      length = ((first - 192) << 8) + second + 192;
    } else if (first == 255) {
      if (!in.U32(&length)) return false;
    } else {
      return op->Fail("partial length not allowed in subpackets");
    }
    const uint8_t* body = nullptr;
    if (length == 0 || !in.Take(length, &body)) return op->Fail("packet ended prematurely");
    const int type = body[0] & 0x7F;
    const bool critical = (body[0] & 0x80) != 0;
    const Subpacket sub = SubpacketOf(type);
    if (sub.kind == SubKind::kNone) {
      if (critical) return op->Fail("Unknown critical subpacket in signature: %d", type);
      continue;
    }
    Reader data(op, body + 1, length - 1);
    NodePtr value;
    uint32_t v = 0, w = 0;
    const uint8_t* b = nullptr;
    switch (sub.kind) {
      case SubKind::kInt32:
        if (!data.U32(&v)) return false;
        value = Int(v);
        break;
      case SubKind::kBool:
        if (!data.U8(&v)) return false;
        value = Int(v != 0);
        break;
      case SubKind::kTrust:
        if (!data.U8(&v) || !data.U8(&w)) return false;
        value = List();
        value->items.push_back(Int(v));
        value->items.push_back(Int(w));
        break;
      case SubKind::kRevocationKey:
        if (!data.U8(&v) || !data.U8(&w) || !data.Take(20, &b)) return false;
        if (!(v & 0x80)) return op->Fail("Revokation key has class with bit 0x80 unset");
        value = List();
        value->items.push_back(Name("SENSITIVE", Int((v & 0x40) != 0)));
        value->items.push_back(Name("PK_ALGORITHM", Int(w)));
        value->items.push_back(Name("FINGERPRINT", Bytes(b, 20)));
        break;
      case SubKind::kIssuer:
        if (!data.Take(8, &b)) return false;
        value = Bytes(b, 8);
        break;
      case SubKind::kKeyFlags:
        if (!data.U8(&v)) return false;
        value = List();
        for (const auto& f : kKeyFlags)
          if (v & f.bit) value->items.push_back(Name(f.label));
        break;
      case SubKind::kNamed:
      case SubKind::kNone:
        break;
    }
    list->items.push_back(Name(sub.label, std::move(value)));
  }
  return true;
}

bool ReadSignature(Op* op, const uint8_t* body, size_t n, Node* fields) {
  Reader in(op, body, n);
  uint32_t version = 0;
  if (!in.U8(&version)) return false;
  if (version != 4) {
    fields->items.push_back(Name("UNSUPPORTED"));
    return true;
  }
  uint32_t type = 0, algorithm = 0, hash = 0, hashed_length = 0, unhashed_length = 0;
  const uint8_t *hashed = nullptr, *unhashed = nullptr, *left16 = nullptr;
  if (!in.U8(&type) || !in.U8(&algorithm) || !in.U8(&hash) || !in.U16(&hashed_length) ||
      !in.Take(hashed_length, &hashed) || !in.U16(&unhashed_length) ||
      !in.Take(unhashed_length, &unhashed) || !in.Take(2, &left16))
    return false;
  fields->items.push_back(Name("SIG_TYPE", Int(type)));
  fields->items.push_back(Name("PK_ALGORITHM", Int(algorithm)));
  fields->items.push_back(Name("HASH_ALGORITHM", Int(hash)));
  fields->items.push_back(Name("SIGNED_HASH_16", Bytes(left16, 2)));
  if (algorithm == kAlgorithmDsa) {
    NodePtr r, s;
    if (!in.Number(&r) || !in.Number(&s)) return false;
    auto numbers = List();
    numbers->items.push_back(Name("DSA_R", std::move(r)));
    numbers->items.push_back(Name("DSA_S", std::move(s)));
    fields->items.push_back(Name("SIGNATURE", std::move(numbers)));
  }
  fields->items.push_back(Name("HASHED_CONTENT_1", Bytes(body, 6)));
  fields->items.push_back(Name("HASHED_CONTENT_2", Bytes(hashed, hashed_length)));
  auto hashed_list = List(), unhashed_list = List();
  if (!ReadSubpackets(op, hashed, hashed_length, hashed_list.get()) ||
      !ReadSubpackets(op, unhashed, unhashed_length, unhashed_list.get()))
    return false;
  fields->items.push_back(std::move(hashed_list));
  fields->items.push_back(std::move(unhashed_list));
  return true;
}

// ---- framing ----

// A packet's tree: a list of its label (or its tag when it has no name) and
// the list of its fields.
struct Packet {
  int tag = -1;
  NodePtr tree;
  const Node* fields() const { return tree->items[1].get(); }
};

bool ReadLength(Reader* in, uint32_t first, uint32_t* length, bool* partial) {
  *partial = false;
  if (first < 192) {
    *length = first;
    return true;
  }
  if (first < 224) {
    uint32_t second = 0;
    if (!in->U8(&second)) return false;
    *length = ((first - 192) << 8) + second + 192;
    return true;
  }
  if (first == 255) return in->U32(length);
  *length = uint32_t{1} << (first & 0x1F);
  *partial = true;
  return true;
}

bool ReadPacket(Op* op, Reader* in, Packet* out) {
  uint32_t ctb = 0;
  if (!in->U8(&ctb)) return false;
  if (!(ctb & 0x80)) return op->Fail("first packet byte has bit 7 zero");
  const bool new_format = (ctb & 0x40) != 0;
  const int tag = new_format ? static_cast<int>(ctb & 0x3F) : static_cast<int>((ctb >> 2) & 0x0F);
  if (tag >= 20) return op->Fail("Unknown packet tag %d", tag);

  // The body: one stretch of the input, or the chunks of partial lengths.
  std::vector<uint8_t> assembled;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
  if (!new_format) {
    uint32_t length = 0;
    switch (ctb & 3) {
      case 0: {
        if (!in->U8(&length)) return false;
        break;
      }
      case 1:
        if (!in->U16(&length)) return false;
        break;
      case 2:
        if (!in->U32(&length)) return false;
        break;
      default:
        length = static_cast<uint32_t>(std::min<size_t>(in->left(), UINT32_MAX));
        break;
    }
    if (!in->Take(length, &body)) return false;
    body_length = length;
  } else {
    uint32_t first = 0, length = 0;
    bool partial;
    if (!in->U8(&first) || !ReadLength(in, first, &length, &partial)) return false;
    if (!partial) {
      if (!in->Take(length, &body)) return false;
      body_length = length;
    } else {
      for (;;) {
        const uint8_t* chunk = nullptr;
        if (!in->Take(length, &chunk)) return false;
        assembled.insert(assembled.end(), chunk, chunk + length);
        if (!partial) break;
        if (!in->U8(&first) || !ReadLength(in, first, &length, &partial)) return false;
      }
      body = assembled.data();
      body_length = assembled.size();
    }
  }

  out->tag = tag;
  out->tree = List();
  out->tree->items.push_back(kPacketNames[tag] ? Name(kPacketNames[tag]) : Int(tag));
  auto fields = List();
  bool ok = true;
  switch (tag) {
    case kTagPublicKey:
    case kTagPublicSubkey:
      ok = ReadPublicKey(op, body, body_length, fields.get());
      break;
    case kTagUserId:
      fields->items.push_back(Name("WHOLE_PACKET", Bytes(body, body_length)));
      break;
    case kTagSignature:
      ok = ReadSignature(op, body, body_length, fields.get());
      break;
    default:
      fields->items.push_back(Name("NOTIMPLEMENTED"));
      break;
  }
  out->tree->items.push_back(std::move(fields));
  return ok;
}

bool ReadAll(Op* op, const void* data, size_t length, std::vector<Packet>* packets) {
  Reader in(op, static_cast<const uint8_t*>(data), length);
  while (in.left() > 0) {
    Packet p;
    if (!ReadPacket(op, &in, &p)) return false;
    op->Dump(*p.tree);
    packets->push_back(std::move(p));
  }
  return true;
}

// ---- checks ----

// The issuer key id of a signature: the hashed area first.
const Node* Issuer(const Node* fields) {
  for (const auto& item : fields->items) {
    if (item->kind != Node::Kind::kList) continue;
    const Node* issuer = item->FieldValue("ISSUER", Node::Kind::kBytes);
    if (issuer && issuer->bytes.size() == 8) return issuer;
  }
  return nullptr;
}

// The version 4 trailer over both hashed contents.
void HashTrailer(Sha1Context* c, const Node* content1, const Node* content2) {
  sha1_input(c, content1->bytes.data(), content1->bytes.size());
  sha1_input(c, content2->bytes.data(), content2->bytes.size());
  const uint32_t n = static_cast<uint32_t>(content1->bytes.size() + content2->bytes.size());
  const uint8_t trailer[6] = {0x04,
                              0xFF,
                              static_cast<uint8_t>(n >> 24),
                              static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
  sha1_input(c, trailer, sizeof trailer);
}

// FIPS 186 with SHA-1: v = ((g^u1 y^u2) mod p) mod q must equal r.
bool CheckDsa(Op* op, const Node* signature_fields, const PgpKey& key, const uint8_t digest[20]) {
  const Node* numbers = signature_fields->FieldValue("SIGNATURE", Node::Kind::kList);
  if (!numbers) return op->Fail("No signature numbers in parsed signature");
  const Node* r = numbers->FieldValue("DSA_R", Node::Kind::kMpi);
  if (!r) return op->Fail("No DSA R-number in signature");
  const Node* s = numbers->FieldValue("DSA_S", Node::Kind::kMpi);
  if (!s) return op->Fail("No DSA S-number in signature");
  if (!key.present) return op->Fail("No DSA P-number in key");
  const Mpi &p = key.p, &q = key.q, &g = key.g, &y = key.y;
  try {
    const Mpi zero;
    if (Mpi::Compare(r->mpi, zero) <= 0 || Mpi::Compare(r->mpi, q) >= 0 ||
        Mpi::Compare(s->mpi, zero) <= 0 || Mpi::Compare(s->mpi, q) >= 0 || p.IsZero())
      return op->Fail("Invalid signature");
    Mpi w;
    if (!Mpi::InvMod(s->mpi, q, &w)) return op->Fail("Invalid signature");
    const Mpi h = Mpi::FromBytes(digest, 20);
    const Mpi u1 = Mpi::Mod(Mpi::Mul(h, w), q);
    const Mpi u2 = Mpi::Mod(Mpi::Mul(r->mpi, w), q);
    if (!key.powers)
      key.powers = std::make_shared<const vyk::pgp::DualPowMod>(p, g, y, q.BitLength());
    const Mpi v = Mpi::Mod(key.powers->Pow(u1, u2), q);
    if (Mpi::Compare(v, r->mpi) != 0) return op->Fail("Invalid signature");
  } catch (const std::bad_alloc&) {
    return op->Fail("memory error");
  }
  return true;
}

// Step 3 of both key installs: the key's id and numbers into the slot.
bool StoreKey(Op* op, const Packet& packet, PgpKey* slot) {
  if (packet.tag != kTagPublicKey && packet.tag != kTagPublicSubkey)
    return op->Fail("no public key found");
  const Node* fields = packet.fields();
  const Node* keyid = fields->FieldValue("KEYID", Node::Kind::kBytes);
  if (!keyid) return op->Fail("no KEYID found in parsed key");
  if (keyid->bytes.size() != 8) return op->Fail("keyid lengths not equal 8");
  const Node* numbers = fields->FieldValue("PUBLIC_KEY", Node::Kind::kList);
  if (!numbers) return op->Fail("no public key numbers found in key");
  static const char* const kLabels[] = {"DSA_P", "DSA_Q", "DSA_G", "DSA_Y"};
  const char* const kMissing[] = {"No DSA P-number in key", "No DSA Q-number in key",
                                  "No DSA G-number in key", "No DSA Y-number in key"};
  Mpi* targets[] = {&slot->p, &slot->q, &slot->g, &slot->y};
  for (int i = 0; i < 4; ++i) {
    const Node* v = numbers->FieldValue(kLabels[i], Node::Kind::kMpi);
    if (!v) return op->Fail("%s", kMissing[i]);
    *targets[i] = v->mpi;
  }
  std::memcpy(slot->keyid, keyid->bytes.data(), 8);
  slot->present = true;
  return true;
}

int64_t IntField(const Node* fields, const char* name, bool* present) {
  const Node* v = fields->FieldValue(name, Node::Kind::kInt);
  *present = v != nullptr;
  return v ? v->number : 0;
}

bool SetMaster(Op* op, const void* key, size_t length) {
  std::vector<Packet> packets;
  if (!ReadAll(op, key, length, &packets)) return false;
  for (const Packet& p : packets)
    if (p.tag == kTagPublicKey) return StoreKey(op, p, &op->ring()->master);
  return op->Fail("no public key found");
}

bool InstallWork(Op* op, const void* key, size_t length) {
  std::vector<Packet> packets;
  if (!ReadAll(op, key, length, &packets)) return false;
  if (packets.empty()) return op->Fail("Invalid PGP packet");
  const Packet& pk = packets[0];
  if (pk.tag != kTagPublicKey) return op->Fail("PGP packet is not a public key");
  const Node* body = pk.fields()->FieldValue("WHOLE_PACKET", Node::Kind::kBytes);
  if (!body) return op->Fail("No whole packet information in parsed key");

  // The master's certification of one of the key's user IDs: a signature
  // between that user ID and the next one (or the first subkey).
  const PgpKey& master = op->ring()->master;
  const Packet *uid = nullptr, *cert = nullptr;
  const Packet* current_uid = nullptr;
  for (size_t i = 1; i < packets.size() && !cert; ++i) {
    const Packet& p = packets[i];
    if (p.tag == kTagUserId) {
      current_uid = &p;
    } else if (p.tag == kTagPublicSubkey) {
      break;
    } else if (p.tag == kTagSignature && current_uid && master.present) {
      const Node* issuer = Issuer(p.fields());
      bool has_algorithm, has_hash;
      const int64_t algorithm = IntField(p.fields(), "PK_ALGORITHM", &has_algorithm);
      const int64_t hash = IntField(p.fields(), "HASH_ALGORITHM", &has_hash);
      if (issuer && std::memcmp(issuer->bytes.data(), master.keyid, 8) == 0 &&
          algorithm == kAlgorithmDsa && hash == kHashSha1) {
        uid = current_uid;
        cert = &p;
      }
    }
  }
  if (!cert) return op->Fail("key not signed with the master key");
  const Node* uid_body = uid->fields()->FieldValue("WHOLE_PACKET", Node::Kind::kBytes);
  if (!uid_body) return op->Fail("No whole packet information in User ID");
  const Node* sig = cert->fields();
  bool has_hash;
  const int64_t hash = IntField(sig, "HASH_ALGORITHM", &has_hash);
  if (!has_hash) return op->Fail("No hash algorithm information in signagure");
  if (hash != kHashSha1)
    return op->Fail("Unsupported signature hash algorithm %d", static_cast<int>(hash));
  const Node* content1 = sig->FieldValue("HASHED_CONTENT_1", Node::Kind::kBytes);
  if (!content1) return op->Fail("No hashed content 21 information in signature");
  const Node* content2 = sig->FieldValue("HASHED_CONTENT_2", Node::Kind::kBytes);
  if (!content2) return op->Fail("No hashed content 2 information in signature");

  // The certification hash: the key as a version 4 body, the user ID, the
  // signature's hashed contents and trailer.
  Sha1Context c;
  sha1_reset(&c);
  const size_t key_length = body->bytes.size() + 1;
  const uint8_t key_head[4] = {0x99, static_cast<uint8_t>(key_length >> 8),
                               static_cast<uint8_t>(key_length), 0x04};
  sha1_input(&c, key_head, sizeof key_head);
  sha1_input(&c, body->bytes.data(), body->bytes.size());
  const size_t uid_length = uid_body->bytes.size();
  const uint8_t uid_head[5] = {
      0xB4, static_cast<uint8_t>(uid_length >> 24), static_cast<uint8_t>(uid_length >> 16),
      static_cast<uint8_t>(uid_length >> 8), static_cast<uint8_t>(uid_length)};
  sha1_input(&c, uid_head, sizeof uid_head);
  sha1_input(&c, uid_body->bytes.data(), uid_length);
  HashTrailer(&c, content1, content2);
  sha1_result(&c);
  uint8_t digest[20];
  sha1_digest_bytes(&c, digest);

  const Node* left16 = sig->FieldValue("SIGNED_HASH_16", Node::Kind::kBytes);
  if (!left16 || left16->bytes.size() != 2) return op->Fail("no signed hash 16 field in signature");
  if (left16->bytes[0] != digest[0] || left16->bytes[1] != digest[1])
    return op->Fail("hash mismatch");
  if (!CheckDsa(op, sig, master, digest)) return false;
  return StoreKey(op, pk, &op->ring()->work);
}

bool Verify(Op* op, const PgpDataRecord* records, size_t count, const void* signature,
            size_t signature_length) {
  if (signature_length == 0) return op->Fail("failed to parse signature packet");
  Reader in(op, static_cast<const uint8_t*>(signature), signature_length);
  Packet packet;
  if (!ReadPacket(op, &in, &packet)) return false;
  op->Dump(*packet.tree);
  if (packet.tag != kTagSignature) return op->Fail("no signature found in packet");
  const Node* sig = packet.fields();
  const PgpKey& work = op->ring()->work;
  const Node* issuer = Issuer(sig);
  if (!issuer) return op->Fail("No issuer found in signature");
  if (!work.present || std::memcmp(issuer->bytes.data(), work.keyid, 8) != 0)
    return op->Fail("Signature issuer doesn't match to key ID");
  bool present;
  const int64_t algorithm = IntField(sig, "PK_ALGORITHM", &present);
  if (!present) return op->Fail("public key algorighm not present");
  if (algorithm != kAlgorithmDsa) return op->Fail("public key algorithm not supported");
  const int64_t hash = IntField(sig, "HASH_ALGORITHM", &present);
  if (!present) return op->Fail("hash algorighm not present");
  if (hash != kHashSha1) return op->Fail("hash algorithm not supported");
  const Node* left16 = sig->FieldValue("SIGNED_HASH_16", Node::Kind::kBytes);
  if (!left16 || left16->bytes.size() != 2)
    return op->Fail("no 16 bits of signed hash in signature list");
  const Node* content1 = sig->FieldValue("HASHED_CONTENT_1", Node::Kind::kBytes);
  const Node* content2 = sig->FieldValue("HASHED_CONTENT_2", Node::Kind::kBytes);
  if (!content1 || !content2) return op->Fail("hash mismatch in signature");

  Sha1Context c;
  sha1_reset(&c);
  for (size_t i = 0; i < count; ++i)
    if (records[i].length) sha1_input(&c, records[i].data, records[i].length);
  HashTrailer(&c, content1, content2);
  if (!sha1_result(&c)) return op->Fail("hash mismatch in signature");
  uint8_t digest[20];
  sha1_digest_bytes(&c, digest);
  if (left16->bytes[0] != digest[0] || left16->bytes[1] != digest[1])
    return op->Fail("hash mismatch in signature");
  return CheckDsa(op, sig, work, digest);
}

// Runs one operation: a failed allocation fails it like any other check.
template <class F>
int Run(PgpKeyRing* ring, PgpKey* filling, const char** error, F&& body) {
  Op op(ring);
  if (filling) *filling = PgpKey();
  bool ok;
  try {
    ok = body(&op);
  } catch (const std::bad_alloc&) {
    ok = op.Fail("allocation error");
  }
  if (!ok && filling) *filling = PgpKey();
  return op.Result(ok, error);
}

}  // namespace

PgpKeyRing* pgp_ring_create(PgpDiagnosticsSink sink, void* argument) {
  auto* ring = new (std::nothrow) PgpKeyRing;
  if (!ring) return nullptr;
  ring->sink = sink;
  ring->sink_argument = argument;
  return ring;
}

void pgp_ring_free(PgpKeyRing* ring) { delete ring; }

int pgp_set_master_key(PgpKeyRing* ring, const void* key, size_t length, const char** error) {
  return Run(ring, &ring->master, error, [&](Op* op) { return SetMaster(op, key, length); });
}

int pgp_install_work_key(PgpKeyRing* ring, const void* key, size_t length, const char** error) {
  return Run(ring, &ring->work, error, [&](Op* op) { return InstallWork(op, key, length); });
}

int pgp_verify(PgpKeyRing* ring, const PgpDataRecord* records, size_t count, const void* signature,
               size_t signature_length, const char** error) {
  return Run(ring, nullptr, error,
             [&](Op* op) { return Verify(op, records, count, signature, signature_length); });
}
