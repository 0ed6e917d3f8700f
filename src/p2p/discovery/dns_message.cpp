/*
 * Turns DNS messages into bytes and back. Decode moves one Reader through the header, the
 * questions and the three record sections, and the first failure ends it with an error and no
 * partial message. Encode writes the same order through one Writer, which remembers where name
 * suffixes were written so that later names can point at them. Both count offsets from the first
 * byte of the message, so a Reader or Writer must cover exactly one whole message. Name holds the
 * checked wire form that both sides share, which is why the label walks elsewhere can rely on its
 * length bytes.
 */
#include "p2p/discovery/dns_message.hpp"

#include <algorithm>
#include <map>

namespace p2p::discovery::dns {
namespace {

// Six 16-bit fields: id, flags and four counts, so 6 * 2 = 12 bytes.
constexpr std::size_t kHeaderBytes = 12;
// Smallest question: the root name, type and class.
constexpr std::size_t kMinQuestionBytes = 5;
// Smallest record: the root name, type, class, TTL and data length.
constexpr std::size_t kMinRecordBytes = 11;
// A TXT string is preceded by a single length byte, which cannot express more than this.
constexpr std::size_t kMaxTxtStringBytes = 255;
constexpr std::uint16_t kClassMask = 0x7fff;
// The top bit is kept apart from the class proper: it becomes unicastResponse in a question and
// cacheFlush in a record. Both directions mask with kClassMask, so the stored class does not carry
// it.
constexpr std::uint16_t kClassTopBit = 0x8000;
// Both bits set mark a pointer and neither marks a plain label, whose length is then at most 63.
// ReadName refuses a byte with just one of them set.
constexpr std::uint8_t kPointerBits = 0xc0;
// Offsets a compression pointer can reach.
constexpr std::size_t kMaxPointerOffset = 0x3fff;

// Independent of the locale: bytes outside A to Z, including those above 127, come back unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length bytes are at most 63, below 'A', so lowering the whole wire form
// touches label bytes only.
std::string lowered(std::string_view wire) {
  std::string out(wire);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

// A cursor over bytes it does not own; they must outlive the reader and the views Take returns.
// Each read checks what is left before it moves, which keeps pos_ from passing the end and the
// subtraction in Left from wrapping.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  std::size_t Offset() const { return pos_; }
  std::size_t Left() const { return bytes_.size() - pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }

  Result<std::uint8_t> U8() {
    if (Left() < 1) return Fail("dns: message truncated");
    return bytes_[pos_++];
  }
  // The high byte comes first: 0x01 0x02 reads as 0x0102, that is 258. A failed read leaves the
  // position where it was.
  Result<std::uint16_t> U16() {
    if (Left() < 2) return Fail("dns: message truncated");
    auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // A failure in the second half leaves the first two bytes consumed, so a caller must give up on
  // an error and not retry from here.
  Result<std::uint32_t> U32() {
    auto hi = U16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = U16();
    if (!lo) return std::unexpected(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  // Returns a view into the message, not a copy; callers copy what they keep.
  Result<ByteView> Take(std::size_t n) {
    if (Left() < n) return Fail("dns: message truncated");
    auto v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // Reads a possibly compressed name at the current offset and moves past
  // it. Every pointer must land before the label run it came from, so the
  // walk always moves backwards and ends; the hop cap bounds the work.
  Result<Name> ReadName() {
    std::string wire;
    // The cursor follows the name wherever pointers lead, while pos_ is set just once, to the
    // place where reading resumes after the name.
    std::size_t cursor = pos_;
    std::size_t runStart = pos_;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (cursor >= bytes_.size()) return Fail("dns: name truncated");
      const std::uint8_t len = bytes_[cursor];
      if ((len & kPointerBits) == kPointerBits) {
        if (cursor + 1 >= bytes_.size()) return Fail("dns: name truncated");
        // The low six bits of the first byte and the whole second byte form the offset: 0xc0 0x0c
        // gives 12, the first byte after the header.
        const std::size_t target = (std::size_t{len & 0x3fu} << 8) | bytes_[cursor + 1];
        // The name ends, in its own place, after the two bytes of its first pointer. Later
        // pointers are met elsewhere in the message and must not move the reader.
        if (!jumped) pos_ = cursor + 2;
        jumped = true;
        if (++hops > kMaxPointerHops) return Fail("dns: too many compression pointers");
        // Compared with the start of the run, not the cursor. A run at 20 holding one label and
        // then a pointer to 20 would pass a test against the cursor and repeat itself until the
        // hop cap.
        if (target >= runStart) return Fail("dns: compression pointer does not point backwards");
        cursor = runStart = target;
        continue;
      }
      if ((len & kPointerBits) != 0) return Fail("dns: unknown label type");
      if (len == 0) {
        // Without a jump the closing zero is part of this field and has to be skipped. After a
        // jump it belongs to an earlier name.
        if (!jumped) pos_ = cursor + 1;
        return Name::FromWire(std::move(wire));
      }
      if (cursor + 1 + len > bytes_.size()) return Fail("dns: name truncated");
      // Counts the length byte, the label and the final zero still to come. With 250 bytes held, a
      // label of 3 gives 250 + 1 + 3 + 1 = 255 and fits; a label of 4 is refused.
      if (wire.size() + 1 + len + 1 > Name::kMaxWireBytes) return Fail("dns: name too long");
      wire.push_back(static_cast<char>(len));
      wire.append(reinterpret_cast<const char*>(bytes_.data() + cursor + 1), len);
      cursor += 1 + len;
    }
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

// Builds one message by appending, integers high byte first. Bytes already written never move, so
// the offsets kept in suffixes_ stay right; Patch16 is the one method that goes back, and it
// changes values in place.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  std::size_t Size() const { return out_.size(); }
  // Both bytes at this offset must have been written already; there is no range check.
  void Patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes the name, pointing at an earlier copy of its longest known
  // suffix, as long as the reader's hop cap allows following it.
  void WriteName(const Name& name) {
    const std::string& wire = name.Wire();
    // New suffixes wait here until the name is finished, because how many pointers follow them is
    // known only then.
    std::vector<std::pair<std::string, std::size_t>> written;
    int depth = 0;  // pointers a reader follows from here to the end
    std::size_t at = 0;
    while (at < wire.size()) {
      // The key is lowered since names compare without case; the labels written out keep their own
      // spelling.
      std::string key = lowered(std::string_view(wire).substr(at));
      // Following a suffix of depth 31 costs 32 hops, the most ReadName allows. One of depth 32 is
      // passed over, and the loop writes another label and tries the next shorter suffix.
      if (auto it = suffixes_.find(key); it != suffixes_.end() && it->second.depth < kMaxPointerHops) {
        U16(static_cast<std::uint16_t>(0xc000 | it->second.offset));
        depth = it->second.depth + 1;
        break;
      }
      // A suffix that starts beyond the reach of a 14-bit pointer is written but not remembered,
      // so a stored offset cannot spill into the two marker bits.
      if (Size() <= kMaxPointerOffset) written.emplace_back(std::move(key), Size());
      const auto len = static_cast<std::uint8_t>(wire[at]);
      Raw(wire.data() + at, 1 + std::size_t{len});
      at += 1 + std::size_t{len};
    }
    // True when the labels ran out without a pointer, as for the root. A pointer already ends the
    // name, and a zero after it would be read as the next field.
    if (at == wire.size()) U8(0);
    // After "_udp.local", the name "x._udp.local" is one label and a pointer, stored with depth 1.
    // A suffix already in the map keeps its older entry.
    for (auto& [key, offset] : written) suffixes_.emplace(std::move(key), Suffix{offset, depth});
  }

  // Moves the buffer out, so this has to be the last use of the writer.
  Bytes Take() { return std::move(out_); }

 private:
  struct Suffix {
    std::size_t offset;
    int depth;
  };
  Bytes out_;
  std::map<std::string, Suffix> suffixes_;
};

Result<Question> readQuestion(Reader& r) {
  auto name = r.ReadName();
  if (!name) return std::unexpected(name.error());
  auto type = r.U16();
  if (!type) return std::unexpected(type.error());
  auto qclass = r.U16();
  if (!qclass) return std::unexpected(qclass.error());
  Question q;
  q.name = std::move(*name);
  q.type = *type;
  // A class of 0x8001 on the wire becomes qclass 1 with unicastResponse true.
  q.qclass = static_cast<std::uint16_t>(*qclass & kClassMask);
  q.unicastResponse = (*qclass & kClassTopBit) != 0;
  return q;
}

// Splits the data into strings: 3 'a' 'b' 'c' 0 gives "abc" and an empty string, and no data gives
// an empty list. The budget is shared by the whole message because an empty string costs one byte,
// so a small message could otherwise ask for thousands of them.
Result<TxtStrings> readTxt(ByteView data, std::size_t& budget) {
  TxtStrings out;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t len = data[at];
    if (at + 1 + len > data.size()) return Fail("dns: TXT string overruns its record");
    if (budget == 0) return Fail("dns: too many TXT strings");
    --budget;
    out.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), len);
    at += 1 + len;
  }
  return out;
}

// Reads the data of a record whose data starts at the reader's offset and
// spans length bytes; names inside may point anywhere earlier in the message.
Result<RecordData> readData(Reader& r, std::uint16_t type, std::size_t length, std::size_t& txtBudget) {
  const std::size_t start = r.Offset();
  const std::size_t end = start + length;
  // ReadName is bounded by the message, not by this record. This check catches a name that stops
  // short of the stated length or runs past it, which would shift every record after it.
  auto finished = [&]() -> Result<void> {
    if (r.Offset() != end) return Fail("dns: record data length does not match its contents");
    return {};
  };
  switch (static_cast<Type>(type)) {
    case Type::A: {
      auto raw = r.Take(length);
      if (!raw) return std::unexpected(raw.error());
      // Has to come before the copy, which writes as many bytes as the record claims into a fixed
      // array of four.
      if (length != 4) return Fail("dns: A record is not 4 bytes");
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(raw->begin(), raw->end(), b.begin());
      return boost::asio::ip::address_v4(b);
    }
    case Type::Aaaa: {
      auto raw = r.Take(length);
      if (!raw) return std::unexpected(raw.error());
      if (length != 16) return Fail("dns: AAAA record is not 16 bytes");
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(raw->begin(), raw->end(), b.begin());
      return boost::asio::ip::address_v6(b);
    }
    case Type::Ptr: {
      auto target = r.ReadName();
      if (!target) return std::unexpected(target.error());
      if (auto ok = finished(); !ok) return std::unexpected(ok.error());
      return *target;
    }
    case Type::Srv: {
      SrvData srv;
      for (std::uint16_t* field : {&srv.priority, &srv.weight, &srv.port}) {
        auto v = r.U16();
        if (!v) return std::unexpected(v.error());
        *field = *v;
      }
      auto target = r.ReadName();
      if (!target) return std::unexpected(target.error());
      if (auto ok = finished(); !ok) return std::unexpected(ok.error());
      srv.target = std::move(*target);
      return srv;
    }
    case Type::Txt: {
      auto raw = r.Take(length);
      if (!raw) return std::unexpected(raw.error());
      auto txt = readTxt(*raw, txtBudget);
      if (!txt) return std::unexpected(txt.error());
      return std::move(*txt);
    }
    // Also taken for numbers without an enumerator. A compressed name inside such data stays as it
    // is, with pointers that mean something only in this message.
    default: {
      auto raw = r.Take(length);
      if (!raw) return std::unexpected(raw.error());
      return Bytes(raw->begin(), raw->end());
    }
  }
}

Result<Record> readRecord(Reader& r, std::size_t& txtBudget) {
  auto name = r.ReadName();
  if (!name) return std::unexpected(name.error());
  auto type = r.U16();
  if (!type) return std::unexpected(type.error());
  auto rclass = r.U16();
  if (!rclass) return std::unexpected(rclass.error());
  auto ttl = r.U32();
  if (!ttl) return std::unexpected(ttl.error());
  auto length = r.U16();
  if (!length) return std::unexpected(length.error());
  // Guarantees that the end computed in readData lies within the message.
  if (*length > r.Left()) return Fail("dns: record data truncated");
  auto data = readData(r, *type, *length, txtBudget);
  if (!data) return std::unexpected(data.error());
  Record rec;
  rec.name = std::move(*name);
  rec.type = *type;
  rec.rclass = static_cast<std::uint16_t>(*rclass & kClassMask);
  rec.cacheFlush = (*rclass & kClassTopBit) != 0;
  rec.ttl = *ttl;
  rec.data = std::move(*data);
  return rec;
}

// The form written follows from the alternative the variant holds, not from the record's type
// field, so whoever fills a Record must keep the two in step.
Result<void> writeData(Writer& w, const RecordData& data) {
  struct Visitor {
    Writer& w;
    Result<void> operator()(const Bytes& raw) const {
      w.Raw(raw.data(), raw.size());
      return {};
    }
    Result<void> operator()(const Name& target) const {
      w.WriteName(target);
      return {};
    }
    Result<void> operator()(const TxtStrings& strings) const {
      for (const auto& s : strings) {
        // The size goes into one byte; a longer string would be written with a wrapped length and
        // break the strings after it.
        if (s.size() > kMaxTxtStringBytes) return Fail("dns: TXT string longer than 255 bytes");
        w.U8(static_cast<std::uint8_t>(s.size()));
        w.Raw(s.data(), s.size());
      }
      return {};
    }
    Result<void> operator()(const boost::asio::ip::address_v4& a) const {
      const auto b = a.to_bytes();
      w.Raw(b.data(), b.size());
      return {};
    }
    Result<void> operator()(const boost::asio::ip::address_v6& a) const {
      const auto b = a.to_bytes();
      w.Raw(b.data(), b.size());
      return {};
    }
    Result<void> operator()(const SrvData& srv) const {
      w.U16(srv.priority);
      w.U16(srv.weight);
      w.U16(srv.port);
      w.WriteName(srv.target);
      return {};
    }
  };
  return std::visit(Visitor{w}, data);
}

Result<void> writeRecord(Writer& w, const Record& rec) {
  w.WriteName(rec.name);
  w.U16(rec.type);
  w.U16(static_cast<std::uint16_t>((rec.rclass & kClassMask) | (rec.cacheFlush ? kClassTopBit : 0)));
  w.U32(rec.ttl);
  // Compression makes the data's length unknown until it is written, so a zero holds the place and
  // is patched afterwards.
  const std::size_t lengthAt = w.Size();
  w.U16(0);
  if (auto ok = writeData(w, rec.data); !ok) return ok;
  // The two bytes of the length field itself are not counted: with the field at 30 and the end at
  // 36, the length is 4, as for an A record.
  const std::size_t length = w.Size() - lengthAt - 2;
  if (length > 0xffff) return Fail("dns: record data too long");
  w.Patch16(lengthAt, static_cast<std::uint16_t>(length));
  if (w.Size() > kMaxMessageBytes) return Fail("dns: message too long");
  return {};
}

// The class is left at its default, kClassIn.
Record makeRecord(Name name, Type type, std::uint32_t ttl, RecordData data, bool cacheFlush) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(type);
  r.cacheFlush = cacheFlush;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

}  // namespace

// Apart from Parent, names with labels are built through here. A zero length is refused because
// the final zero is implied, and the 1 added to the size accounts for it.
Result<Name> Name::FromWire(std::string wire) {
  if (wire.size() + 1 > kMaxWireBytes) return Fail("dns: name too long");
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t len = static_cast<std::uint8_t>(wire[at]);
    if (len == 0 || len > kMaxLabelBytes) return Fail("dns: bad label length");
    if (at + 1 + len > wire.size()) return Fail("dns: label overruns the name");
    at += 1 + len;
  }
  return Name(std::move(wire));
}

Result<Name> Name::FromLabels(const std::vector<std::string>& labels) {
  std::string wire;
  for (const auto& label : labels) {
    // Checked before the size is narrowed to one byte: a label of 256 bytes would otherwise be
    // written with length 0.
    if (label.empty() || label.size() > kMaxLabelBytes) return Fail("dns: bad label length");
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
  }
  return FromWire(std::move(wire));
}

// An empty text gives the root, and one trailing dot is harmless: "local." equals "local". An
// empty label, as in "a..b", makes FromLabels fail.
Result<Name> Name::Parse(std::string_view dotted) {
  std::vector<std::string> labels;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return FromLabels(labels);
}

Result<Name> Name::Prepend(std::string_view label) const {
  if (label.empty() || label.size() > kMaxLabelBytes) return Fail("dns: bad label length");
  std::string wire;
  wire.push_back(static_cast<char>(label.size()));
  wire += label;
  wire += wire_;
  return FromWire(std::move(wire));
}

std::vector<std::string> Name::Labels() const {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < wire_.size();) {
    const std::size_t len = static_cast<std::uint8_t>(wire_[at]);
    out.push_back(wire_.substr(at + 1, len));
    at += 1 + len;
  }
  return out;
}

// Dots inside a label are not escaped, so the result cannot always be parsed back into the same
// name. The root gives an empty string.
std::string Name::ToString() const {
  std::string out;
  for (const auto& label : Labels()) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

Name Name::Parent() const {
  if (wire_.empty()) return *this;
  const std::size_t len = static_cast<std::uint8_t>(wire_[0]);
  // Skips the checks of FromWire: cutting a valid name at a label boundary leaves a valid name.
  return Name(wire_.substr(1 + len));
}

// Comparing the wire form keeps label boundaries significant: the single label "a.b" differs from
// the labels "a" and "b".
bool operator==(const Name& a, const Name& b) {
  return a.wire_.size() == b.wire_.size() &&
         std::equal(a.wire_.begin(), a.wire_.end(), b.wire_.begin(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// No cache flush here, unlike the other makers: many instances share one service name, so a single
// PTR is not the whole set.
Record MakePtr(Name name, Name target, std::uint32_t ttl) {
  return makeRecord(std::move(name), Type::Ptr, ttl, std::move(target), false);
}
Record MakeTxt(Name name, TxtStrings strings, std::uint32_t ttl) {
  return makeRecord(std::move(name), Type::Txt, ttl, std::move(strings), true);
}
Record MakeA(Name name, boost::asio::ip::address_v4 address, std::uint32_t ttl) {
  return makeRecord(std::move(name), Type::A, ttl, address, true);
}
Record MakeAaaa(Name name, boost::asio::ip::address_v6 address, std::uint32_t ttl) {
  return makeRecord(std::move(name), Type::Aaaa, ttl, address, true);
}
Record MakeSrv(Name name, SrvData srv, std::uint32_t ttl) {
  return makeRecord(std::move(name), Type::Srv, ttl, std::move(srv), true);
}

Result<Message> Decode(ByteView bytes) {
  if (bytes.size() > kMaxMessageBytes) return Fail("dns: message too long");
  Reader r(bytes);
  Message m;
  std::uint16_t counts[4] = {};
  {
    // Reading the header proves that at least 12 bytes are present, so subtracting kHeaderBytes
    // further down cannot wrap.
    auto id = r.U16();
    if (!id) return std::unexpected(id.error());
    auto flags = r.U16();
    if (!flags) return std::unexpected(flags.error());
    m.id = *id;
    m.flags = *flags;
    for (auto& c : counts) {
      auto v = r.U16();
      if (!v) return std::unexpected(v.error());
      c = *v;
    }
  }
  const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  // Then the space is checked: one question and two records need at least 1 * 5 + 2 * 11 = 27
  // bytes after the header.
  if (counts[0] + records > kMaxEntries) return Fail("dns: too many entries");
  // Counts are checked against the bytes present before anything is reserved.
  if (counts[0] * kMinQuestionBytes + records * kMinRecordBytes > bytes.size() - kHeaderBytes)
    return Fail("dns: counts exceed the message");
  m.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = readQuestion(r);
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  // One allowance for all three sections; each TXT string read lowers it.
  std::size_t txtBudget = kMaxTxtStrings;
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = readRecord(r, txtBudget);
      if (!rec) return std::unexpected(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

Result<Bytes> Encode(const Message& message) {
  const std::size_t entries = message.questions.size() + message.answers.size() + message.authorities.size() +
                              message.additionals.size();
  // This limit also makes the narrowing of the four counts to 16 bits lossless.
  if (entries > kMaxEntries) return Fail("dns: too many entries");
  Writer w;
  w.U16(message.id);
  w.U16(message.flags);
  w.U16(static_cast<std::uint16_t>(message.questions.size()));
  w.U16(static_cast<std::uint16_t>(message.answers.size()));
  w.U16(static_cast<std::uint16_t>(message.authorities.size()));
  w.U16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    w.WriteName(q.name);
    w.U16(q.type);
    w.U16(static_cast<std::uint16_t>((q.qclass & kClassMask) | (q.unicastResponse ? kClassTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
    for (const auto& rec : *section)
      if (auto ok = writeRecord(w, rec); !ok) return std::unexpected(ok.error());
  // writeRecord checks the size after each record; this covers a message that holds only
  // questions.
  if (w.Size() > kMaxMessageBytes) return Fail("dns: message too long");
  return w.Take();
}

}  // namespace p2p::discovery::dns
