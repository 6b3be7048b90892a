/*
 * Converts JSON text to values and back. Both readers first pass the text through MendSurrogates
 * and then take nlohmann's SAX events: Parse builds a Value tree with DomBuilder, while
 * StreamDecoder::Run writes straight into the caller's slots through tables of operations and
 * skips what has no slot. DecodeStructMembers fills struct fields from a tree that is already
 * built. Syntax and depth errors carry a byte offset, type and range errors a dotted path. Writer
 * produces text and places the commas itself, but relies on the caller to pair Begin with End and
 * to write a key before each object value.
 */
#include "base/json.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace agent::json {

namespace {

// Deepest nesting of arrays and objects a document may have. The tree is built without recursion,
// but copying, writing, decoding and freeing it recurse once per level: without a bound a body of
// a few megabytes of "[" would overflow the stack.
constexpr size_t kMaxDepth = 10000;

// Builds a Value tree from nlohmann's SAX events, keeping member order and duplicates.
class DomBuilder {
 public:
  using nj = nlohmann::json;

  bool null() { return Put(Value{}); }
  bool boolean(bool b) { return Put(Value::Bool(b)); }
  bool number_integer(nj::number_integer_t v) {
    Value x;
    x.kind = Value::Kind::Number;
    x.number = static_cast<double>(v);
    // The double is exact only up to 2^53 (9007199254740993 becomes 9007199254740992), so the
    // digits are kept as well and WriteValue prefers them.
    x.text = std::to_string(v);
    return Put(std::move(x));
  }
  bool number_unsigned(nj::number_unsigned_t v) {
    Value x;
    x.kind = Value::Kind::Number;
    x.number = static_cast<double>(v);
    x.text = std::to_string(v);
    return Put(std::move(x));
  }
  bool number_float(nj::number_float_t v, const std::string& s) {
    Value x;
    x.kind = Value::Kind::Number;
    x.number = v;
    // The literal stays as it was spelled, so 1.50 is written back as 1.50.
    x.text = s;
    return Put(std::move(x));
  }
  // The parser hands over its own token buffer and allows it to be moved from, which saves a copy
  // per string.
  bool string(std::string& s) { return Put(Value::Str(std::move(s))); }
  bool binary(nj::binary_t&) { return false; }
  bool start_object(std::size_t) {
    Value x;
    x.kind = Value::Kind::Object;
    x.members.reserve(8);
    return Open(std::move(x));
  }
  bool key(std::string& k) {
    // The key waits here until its value arrives. Put and Open move it out before any key of a
    // nested object can overwrite it.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    Value x;
    x.kind = Value::Kind::Array;
    return Open(std::move(x));
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    error_pos_ = pos;
    error_ = ex.what();
    // nlohmann's messages start with "[json.exception.parse_error.101] "; keep the readable part.
    if (auto p = error_.find("] "); p != std::string::npos) error_ = error_.substr(p + 2);
    return false;
  }

  // Complete only when sax_parse returned true; after a failure it may hold a partly built tree.
  Value root;
  std::string error_;
  size_t error_pos_ = 0;
  // Set when Open stops the parse. No parse_error event comes then, so there is no position and
  // Parse has to work out the offset itself.
  bool too_deep_ = false;

 private:
  // Places a finished value into its parent (or as the root).
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::Object) {
      parent.members.emplace_back(std::move(pending_key_), std::move(v));
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }
  bool Open(Value v) {
    // Tested before the push, so 10000 open containers are accepted and the next one is refused.
    // Returning false makes sax_parse stop and report failure.
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      error_ = "exceeded max depth";
      return false;
    }
    // A container is put into its parent while still empty and then filled in place through this
    // pointer, so closing it needs no move.
    Value* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      Value& parent = *stack_.back();
      if (parent.kind == Value::Kind::Object) {
        parent.members.emplace_back(std::move(pending_key_), std::move(v));
        slot = &parent.members.back().second;
      } else {
        parent.items.push_back(std::move(v));
        slot = &parent.items.back();
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    // The parser reports an end only for a bracket that matches an open one, so the stack is not
    // empty here.
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: a container is only appended to while it is the innermost open one,
  // and children are finished before their parent grows again.
  std::vector<Value*> stack_;
  std::string pending_key_;
};

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  // Reached only if the kind holds a number outside the enumeration.
  return "value";
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below from
  // reading past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms and values beyond Unicode: C0 80 decodes to 0 in two bytes, where one
  // would do.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  // Surrogate halves are not characters: ED A0 80 decodes to 0xD800 and is refused.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::Num(double d) {
  Value v;
  v.kind = Kind::Number;
  v.number = d;
  // Empty for NaN and infinity. WriteValue then falls back to Writer::Double, which writes null
  // and marks the writer as failed.
  v.text = FormatDouble(d);
  return v;
}

Value Value::Str(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

// An exact match wins over one that differs only in case, wherever it stands, and among equals the
// last one wins, since the loop runs to the end. With members "ID", "id", "ID", looking up "id"
// gives the second and "Id" the third. Returns null when nothing matches; the pointer refers into
// `members`.
const Value* Value::Find(std::string_view key) const {
  const Value* folded = nullptr;
  const Value* exact = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key)
      exact = &v;
    else if (detail::EqualFold(k, key))
      folded = &v;
  }
  return exact ? exact : folded;
}

namespace {

// Offset of the bracket that opens nesting level kMaxDepth + 1 (strings skipped).
size_t TooDeepOffset(std::string_view text) {
  // Both bracket kinds share one counter without being matched. That is enough because the callers
  // come here only after the parser accepted everything up to the bracket in question. For 10001
  // times "[" the result is 10000.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The code unit of the escape "\uXXXX" at s[i] (the backslash), or -1 when there is none.
int EscapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so `i` may lie at or past the end, as it can when MendSurrogates
  // looks for a second half.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The text with every lone surrogate escape (a high half not followed by a low one, a low half
// not preceded by a high one) written as "\ufffd", which has the same length, so offsets in
// errors stay true. Returns `text` itself, copying into `copy` only when there is one to mend.
// Escapes are paired from the left as the parser reads them; a backslash outside a string is a
// syntax error at or before which nothing was changed.
std::string_view MendSurrogates(std::string_view text, std::string& copy) {
  bool copied = false;
  size_t i = 0;
  for (;;) {
    // Jumps from backslash to backslash, so text without escapes costs one scan and no copy. The
    // bound is checked first because a backslash as the last byte moves `i` past the end.
    const void* hit =
        i < text.size() ? std::memchr(text.data() + i, '\\', text.size() - i) : nullptr;
    if (!hit) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape (or a broken one, left to the parser)
      continue;
    }
    if (unit <= 0xDBFF) {
      // If the next escape is not a low half, only the high half is replaced and the next escape
      // is judged by itself in the following round.
      const int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a proper pair
        continue;
      }
    }
    if (!copied) {
      copy.assign(text);
      copied = true;
    }
    // Only the four hex digits change. The search goes on in `text`, whose offsets still match
    // those of `copy`.
    copy.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return copied ? std::string_view(copy) : text;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Parse(text, nullptr); }

Result<Value> Parse(std::string_view text, DecodeError* err) {
  DomBuilder b;
  // Must live as long as `text` is used, since `text` may become a view into it.
  std::string mended;
  text = MendSurrogates(text, mended);
  // The last argument asks for strict parsing: anything but whitespace after the document is an
  // error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true);
  if (ok) return std::move(b.root);
  std::string message = b.error_.empty() ? "invalid JSON" : b.error_;
  if (err) {
    *err = DecodeError{};
    err->kind = DecodeError::Kind::kSyntax;
    // nlohmann counts the position from 1 (the character it stopped at).
    err->offset = b.too_deep_ ? TooDeepOffset(text) : b.error_pos_ > 0 ? b.error_pos_ - 1 : 0;
    err->message = message;
  }
  return Error{std::move(message)};
}

std::string_view DecodeError::Field() const {
  // The last step of the dotted path: "a.b.3" gives "3", and a path without a dot is returned
  // whole.
  std::string_view p(path);
  size_t dot = p.rfind('.');
  return dot == std::string_view::npos ? p : p.substr(dot + 1);
}

std::string DecodeError::Redacted() const {
  if (kind != Kind::kSyntax) return message;  // type and range texts quote no string content
  // "...; last read: '<input>'" optionally followed by "; expected <token>".
  static constexpr std::string_view kLastRead = "; last read: '";
  size_t start = message.find(kLastRead);
  if (start == std::string::npos) return message;
  // Cuts the quoted input out and puts the offset in its place: "x; last read: 'abc'; expected
  // ']'" at offset 5 becomes "x; at byte 5; expected ']'".
  std::string out = message.substr(0, start);
  out += "; at byte " + std::to_string(offset);
  size_t expected = message.rfind("'; expected ");
  // The prefix ends with the opening quote, so the match must lie at that quote or after it.
  // Adding 1 drops the closing quote and keeps the "; expected" part.
  if (expected != std::string::npos && expected >= start + kLastRead.size() - 1)
    out += message.substr(expected + 1);
  return out;
}

namespace detail {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// An empty path stands for the whole document. Otherwise the message reads like: cannot decode
// string into int field "a.b".
DecodeError TypeError(std::string_view path, const char* want, const Value& got) {
  std::string where =
      path.empty() ? std::string("document") : "field \"" + std::string(path) + "\"";
  DecodeError e;
  e.kind = DecodeError::Kind::kType;
  e.path = std::string(path);
  e.got = got.kind;
  e.message = std::string("cannot decode ") + KindName(got.kind) + " into " + want + " " + where;
  return e;
}

// The same for the streaming decoder, which knows the kind of the incoming value but has no Value
// to pass.
DecodeError TypeError(std::string_view path, const char* want, Value::Kind got) {
  std::string where =
      path.empty() ? std::string("document") : "field \"" + std::string(path) + "\"";
  DecodeError e;
  e.kind = DecodeError::Kind::kType;
  e.path = std::string(path);
  e.got = got;
  e.message = std::string("cannot decode ") + KindName(got) + " into " + want + " " + where;
  return e;
}

DecodeError ScalarError(const ScalarOutcome& o, std::string_view path, const Scalar& s) {
  const std::string p(path);
  // The fraction and overflow cases read `s.text`, so a slot may report them only for a scalar
  // that carries text, as numbers from StreamSax do.
  switch (o.fail) {
    case ScalarOutcome::Fail::kFraction:
      return RangeError(path,
                        "cannot decode number " + *s.text + " into integer field \"" + p + "\"");
    case ScalarOutcome::Fail::kOverflow:
      return RangeError(path, "number " + *s.text + " overflows field \"" + p + "\"");
    default:
      return TypeError(path, o.want, s.kind);
  }
}

DecodeError RangeError(std::string_view path, std::string message) {
  DecodeError e;
  e.kind = DecodeError::Kind::kRange;
  e.path = std::string(path);
  e.got = Value::Kind::Number;
  e.message = std::move(message);
  return e;
}

// Goes through the members in document order, so a repeated key is decoded again into the same
// field. An exact name is preferred to one differing in case; unknown and encode-only keys are
// ignored. The first error ends the loop, and fields decoded before it keep their new values.
DecodeResult DecodeStructMembers(const Value& v, FieldInfo* fields, size_t count,
                                 std::string_view path) {
  for (const auto& [key, mv] : v.members) {
    FieldInfo* hit = nullptr;
    for (size_t i = 0; i < count && !hit; ++i)
      if (fields[i].name == key) hit = &fields[i];
    for (size_t i = 0; i < count && !hit; ++i)
      if (EqualFold(fields[i].name, key)) hit = &fields[i];
    if (!hit || (hit->opts & kEncodeOnly)) continue;
    DecodeResult st = hit->decode(mv, hit->ptr, Join(path, hit->name));
    if (st) return st;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Streaming decoder

void* StructElement(Frame& f, std::string& key, const SlotOps** ops) {
  const Collector& c = f.fields;
  const FieldInfo* hit = nullptr;
  for (size_t i = 0; i < c.count && !hit; ++i)
    if (c.fields[i].name == key) hit = &c.fields[i];
  for (size_t i = 0; i < c.count && !hit; ++i)
    if (EqualFold(c.fields[i].name, key)) hit = &c.fields[i];
  // A null slot tells the decoder to skip the value, however deeply nested it is.
  if (!hit || (hit->opts & kEncodeOnly)) return nullptr;
  // Path() reports this declared name, not the spelling used in the document.
  f.name = hit->name;
  *ops = hit->ops;
  return hit->ptr;
}

void* ValueElement(Frame& f, std::string& key, const SlotOps** ops) {
  Value& v = *static_cast<Value*>(f.target);
  *ops = OpsOf<Value>();
  if (f.object) {
    // Appends an empty value and returns its address to be filled. The next append, which may move
    // the elements, comes only after this one is finished.
    v.members.emplace_back(std::move(key), Value{});
    return &v.members.back().second;
  }
  v.items.emplace_back();
  return &v.items.back();
}

// Makes the new frame the innermost one. OnClose pops one frame for each container opened into a
// slot, so an `open` operation that succeeds must push exactly one.
Frame& StreamDecoder::Push(const ContainerOps* ops, void* target, bool object) {
  Frame& f = frames_.emplace_back();
  f.ops = ops;
  f.target = target;
  f.object = object;
  return f;
}

// Joins the current step of each open container, outermost first: field "a", index 3, field "b"
// gives "a.3.b". It has to be called before Fail, which drops the frames.
std::string StreamDecoder::Path() const {
  std::string out;
  for (const Frame& f : frames_) {
    if (!out.empty()) out += '.';
    switch (f.ops->part) {
      case ContainerOps::Part::kName:
        out += f.name;
        break;
      case ContainerOps::Part::kKey:
        out += f.key;
        break;
      case ContainerOps::Part::kIndex:
        out += std::to_string(f.index);
        break;
    }
  }
  return out;
}

void StreamDecoder::Fail(DecodeError e) {
  // From here on the events return early, so the empty frame stack is not touched. The parse
  // itself continues, to find out whether the rest is valid JSON.
  failed_ = true;
  error_ = std::move(e);
  frames_.clear();
  frames_.shrink_to_fit();
}

// Runs after each finished value, skipped ones included, with the container that holds it as the
// innermost frame. An empty stack means the root value is finished.
void StreamDecoder::Done(bool was_null) {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.ops->done) f.ops->done(f, was_null);
  // Skipped elements count too, so indexes in error paths match the document.
  if (!f.object) ++f.index;
}

// In an object the slot was already chosen by OnKey; in an array each call asks for the next
// element, so it must be called once per value.
void* StreamDecoder::CurrentSlot(const SlotOps** ops) {
  if (frames_.empty()) {
    *ops = root_ops_;
    return root_;
  }
  Frame& f = frames_.back();
  if (f.object) {
    *ops = f.slot_ops;
    return f.slot;
  }
  // Array elements have no key, but the shared signature wants one.
  std::string none;
  return f.ops->element(f, none, ops);
}

void StreamDecoder::OnScalar(Scalar* s) {
  if (failed_ || skip_depth_ > 0) return;
  const SlotOps* ops = nullptr;
  void* slot = CurrentSlot(&ops);
  // A null pointer for `s` means JSON null: no scalar operation runs, and the container's `done`
  // hook learns of it through Done.
  if (slot && s) {
    ScalarOutcome o = ops->scalar(slot, *s);
    if (o.fail != ScalarOutcome::Fail::kNone) {
      Fail(ScalarError(o, Path(), *s));
      return;
    }
  }
  Done(s == nullptr);
}

bool StreamDecoder::OnOpen(bool object) {
  // Counted before the failed and skipping cases, so the depth limit also holds for parts of the
  // document that are not decoded.
  if (depth_ >= kMaxDepth) {
    too_deep_ = true;
    return false;
  }
  ++depth_;
  if (failed_) return true;
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  const SlotOps* ops = nullptr;
  void* slot = CurrentSlot(&ops);
  if (!slot) {
    // Counts the open containers within the skipped value: for {"a":[1]} it goes 1, 2, 1, 0, and
    // at 0 OnClose resumes decoding.
    skip_depth_ = 1;
    return true;
  }
  // `open` returns null on success, otherwise the name of the type it wanted.
  if (const char* want = ops->open(slot, object, *this))
    Fail(TypeError(Path(), want, object ? Value::Kind::Object : Value::Kind::Array));
  return true;
}

void StreamDecoder::OnKey(std::string& key) {
  if (failed_ || skip_depth_ > 0) return;
  // A key outside skipped parts belongs to an object that has a frame, so the stack is not empty.
  Frame& f = frames_.back();
  f.slot = f.ops->element(f, key, &f.slot_ops);
}

void StreamDecoder::OnClose() {
  --depth_;
  if (failed_) return;
  if (skip_depth_ > 0) {
    if (--skip_depth_ == 0) Done(false);
    return;
  }
  // Popped first, so that Done acts on the parent and advances its index.
  frames_.pop_back();
  Done(false);
}

namespace {

// Hands nlohmann's parse events to a StreamDecoder.
class StreamSax {
 public:
  using nj = nlohmann::json;
  explicit StreamSax(StreamDecoder& d) : d_(d) {}

  bool null() {
    d_.OnScalar(nullptr);
    return true;
  }
  bool boolean(bool b) {
    Scalar s;
    s.kind = Value::Kind::Bool;
    s.boolean = b;
    d_.OnScalar(&s);
    return true;
  }
  // Passes the integer along with the double, so the exact digits reach the slot.
  bool number_integer(nj::number_integer_t v) { return Number(static_cast<double>(v), v); }
  bool number_unsigned(nj::number_unsigned_t v) { return Number(static_cast<double>(v), v); }
  bool number_float(nj::number_float_t v, const std::string& lit) {
    text_ = lit;
    return Number(v);
  }
  bool string(std::string& str) {
    Scalar s;
    s.kind = Value::Kind::String;
    // Points into the parser's buffer and is valid only during this call.
    s.text = &str;
    d_.OnScalar(&s);
    return true;
  }
  bool binary(nj::binary_t&) { return false; }
  // Only OnOpen can stop the parse, for depth; the other events return true even after a decode
  // error.
  bool start_object(std::size_t) { return d_.OnOpen(true); }
  bool key(std::string& k) {
    d_.OnKey(k);
    return true;
  }
  bool end_object() {
    d_.OnClose();
    return true;
  }
  bool start_array(std::size_t) { return d_.OnOpen(false); }
  bool end_array() {
    d_.OnClose();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    error_pos_ = pos;
    error_ = ex.what();
    if (auto p = error_.find("] "); p != std::string::npos) error_ = error_.substr(p + 2);
    return false;
  }

  std::string error_;
  size_t error_pos_ = 0;

 private:
  template <class I>
  bool Number(double v, I literal) {
    // The longest 64-bit integers take 20 characters, sign included.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, literal);
    text_.assign(buf, r.ptr);
    return Number(v);
  }
  bool Number(double v) {
    Scalar s;
    s.kind = Value::Kind::Number;
    s.number = v;
    s.text = &text_;
    d_.OnScalar(&s);
    return true;
  }

  StreamDecoder& d_;
  std::string text_;  // the literal of the current number
};

}  // namespace

Status StreamDecoder::Run(std::string_view text, DecodeError* err) {
  std::string mended;
  text = MendSurrogates(text, mended);
  StreamSax sax(*this);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  // A syntax or depth error outranks a decode error found earlier. Slots filled before either kind
  // of failure keep what was written.
  if (!ok) {
    std::string message = too_deep_            ? std::string("exceeded max depth")
                          : sax.error_.empty() ? std::string("invalid JSON")
                                               : sax.error_;
    if (err) {
      *err = DecodeError{};
      err->kind = DecodeError::Kind::kSyntax;
      err->offset = too_deep_ ? TooDeepOffset(text) : sax.error_pos_ > 0 ? sax.error_pos_ - 1 : 0;
      err->message = message;
    }
    return Error{std::move(message)};
  }
  if (failed_) {
    // Copies the message before `error_` is moved out below.
    Status st = Error{error_.message};
    if (err) *err = std::move(error_);
    return st;
  }
  return Status::Ok();
}

}  // namespace detail

std::string FormatDouble(double d) {
  // The empty string marks a number that JSON cannot express; Writer::Double relies on it.
  if (std::isnan(d) || std::isinf(d)) return "";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of the scientific form. 1e20 is written with all its digits, 1e21 as 1e+21.
  // Both forms are the shortest that read back to the same double.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // A negative exponent loses its leading zero, as a JSON encoder writes it: 1e-07 -> 1e-7.
    size_t n = static_cast<size_t>(r.ptr - buf);
    // Applies to one-digit exponents only: in 1e-10 the byte after the minus is "1", so nothing
    // changes.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --r.ptr;
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

void AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    // Collects bytes that need no escape, to append them in one go.
    while (run < s.size()) {
      unsigned char rc = static_cast<unsigned char>(s[run]);
      if (rc < 0x20 || rc >= 0x80 || rc == '"' || rc == '\\' || rc == '<' || rc == '>' || rc == '&')
        break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript readers of the output.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Runs before each key and value. `first_` has one entry per open container, true until something
// is written in it. In {"a":1,"b":2} the key "a" clears the flag, the value 1 only consumes
// `after_key_`, and the key "b" gets the comma. Outside containers nothing is separated.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  // Comes before the push, so that the comma belongs to the enclosing container.
  Sep();
  out_ += '{';
  first_.push_back(true);
}
void Writer::EndObject() {
  out_ += '}';
  // Needs a matching BeginObject, since popping an empty stack is undefined.
  first_.pop_back();
}
void Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  Sep();
  AppendEscaped(out_, k);
  out_ += ':';
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Sep();
  AppendEscaped(out_, s);
}
void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
bool Writer::Double(double d) {
  Sep();
  std::string s = FormatDouble(d);
  if (s.empty()) {
    // Writes null to keep the output well formed, while the cleared flag records that a value was
    // lost.
    ok_ = false;
    out_ += "null";
    return false;
  }
  out_ += s;
  return true;
}
void Writer::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
}
void Writer::Null() {
  Sep();
  out_ += "null";
}
// The text is inserted unchecked, so the caller must pass exactly one complete JSON value.
void Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
}
void Writer::WriteValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      Null();
      break;
    case Value::Kind::Bool:
      Bool(v.boolean);
      break;
    case Value::Kind::Number:
      // Prefers the stored literal, which keeps large integers and the original spelling intact.
      if (!v.text.empty())
        Raw(v.text);
      else
        Double(v.number);
      break;
    case Value::Kind::String:
      String(v.text);
      break;
    case Value::Kind::Array:
      BeginArray();
      for (const auto& x : v.items) WriteValue(x);
      EndArray();
      break;
    case Value::Kind::Object:
      BeginObject();
      for (const auto& [k, x] : v.members) {
        Key(k);
        WriteValue(x);
      }
      EndObject();
      break;
  }
}

}  // namespace agent::json
