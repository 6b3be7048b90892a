// The one JSON codec of the agent.
//
// Decoding: keys match fields without regard to letter case (an exact match first), unknown
// keys are ignored, a later duplicate wins, null leaves a field alone, integer fields reject any
// number written with a fraction or exponent and any value outside the field's range.
// Encoding: compact; struct fields in declaration order; std::map keys sorted; <, > and &
// escaped as \u003c, \u003e, \u0026; numbers in the shortest form that reads back the same
// (exponent form below 1e-6 and from 1e21 on in magnitude; 60.0 is written 60).
//
// A struct takes part by listing its fields once:
//
//   struct Section {
//     int64_t Interval = 0;
//     std::string Token;
//     template <class V> void Fields(V& v) {
//       v("interval", Interval);
//       v("token", Token, json::kDecodeOnly);   // read, never written
//     }
//   };
//   Section s; Status st = json::Decode(text, s);  std::string out = json::Encode(s);
//
// json::Decode reads the text as a stream of parse events straight into the target: no document
// tree is built (a json::Value field excepted), unknown keys are skipped as they are read, and a
// json::ArrayStream hands each element of a long array on as soon as it is complete. Its results
// are those of Parse followed by DecodeFrom. A lone surrogate escape ("\ud800" without its low
// half, or a low half alone) reads as U+FFFD in both.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent::json {

// Field options (bit set).
inline constexpr unsigned kOmitEmpty = 1;   // not written when zero/empty
inline constexpr unsigned kDecodeOnly = 2;  // never written
inline constexpr unsigned kEncodeOnly = 4;  // never read

// A parsed document. Object members keep their source order, duplicates included.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;  // Number: its value
  std::string text;   // String: the text; Number: the literal as written
  struct Member;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: (key, value) in source order

  // Declared here and defaulted below, where Member is complete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsNull() const { return kind == Kind::Null; }
  // Exact key first, then without regard to case; the last such member wins.
  const Value* Find(std::string_view key) const;

  static Value Null() { return {}; }
  static Value Bool(bool b);
  static Value Num(double d);
  static Value Str(std::string s);
};

// One object member. A struct of its own rather than std::pair so that Value is complete where
// the vector needs it (with every standard library and compiler).
struct Value::Member {
  Member() = default;
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Value second;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// The first problem a decode met, in document order: enough for a caller to decide by what went
// wrong and where, instead of reading the message.
struct DecodeError {
  enum class Kind {
    kSyntax,  // not one well-formed document (trailing content after it included)
    kType,    // a value of the wrong JSON kind for its field
    kRange,   // a number its field cannot hold (fraction or exponent for an integer, overflow)
  };
  Kind kind = Kind::kSyntax;
  // Dotted path of the field ("0.Value": field Value of the first array element), with the
  // field's declared name whatever the letter case of the key; empty for the document itself.
  std::string path;
  Value::Kind got = Value::Kind::Null;  // kType: the kind found
  size_t offset = 0;                    // kSyntax: byte offset at which reading stopped
  std::string message;                  // the text Decode() returns

  // The last element of `path`: the field name, or an array index.
  std::string_view Field() const;
  // `message` without any piece of the input: a syntax error quotes the text it read last, which
  // may be a secret; this form names the byte offset instead.
  std::string Redacted() const;
};

// Internal result of decoding one value: empty on success.
using DecodeResult = std::optional<DecodeError>;

// Parses one JSON document (trailing blanks allowed, nothing else after it).
Result<Value> Parse(std::string_view text);
// Same; on failure `*err` (when given) describes it as a kSyntax error.
Result<Value> Parse(std::string_view text, DecodeError* err);

// Low-level compact writer; used by Encode and by code that builds documents by hand.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Returns false (and writes nothing) for NaN and infinities.
  bool Double(double d);
  void Bool(bool b);
  void Null();
  void Raw(std::string_view json);  // an already encoded value
  void WriteValue(const Value& v);  // objects in their stored member order
  // False once a number could not be written.
  bool ok() const { return ok_; }
  std::string& str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
  bool ok_ = true;
};

// Number and string text as the writer produces them.
std::string FormatDouble(double d);                        // "" for NaN/Inf
void AppendEscaped(std::string& out, std::string_view s);  // with the quotes

// A JSON array read element by element: each element is decoded into a fresh T and handed to
// `item` as soon as it is complete, so a long array never exists as a whole. Decode only (an
// ArrayStream field is never written). `item` is called in document order, also for the elements
// before a later error.
template <class T>
struct ArrayStream {
  std::function<void()> begin;  // the array opens (again for a later duplicate key); may be empty
  std::function<void(T&&)> item;
  bool skip_null = false;  // null elements are not handed on
  T pending{};             // the element being read (the decoder's)
};

// ---------------------------------------------------------------------------
// Binding machinery.

namespace detail {
template <class T>
struct IsArrayStream : std::false_type {};
template <class T>
struct IsArrayStream<ArrayStream<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

DecodeError TypeError(std::string_view path, const char* want, const Value& got);
DecodeError TypeError(std::string_view path, const char* want, Value::Kind got);
DecodeError RangeError(std::string_view path, std::string message);
bool EqualFold(std::string_view a, std::string_view b);

// One scalar of the document as the streaming decoder sees it (never null). `text` holds a
// string's contents (it may be moved from) or a number's literal.
struct Scalar {
  Value::Kind kind = Value::Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string* text = nullptr;
};

// What reading a scalar into a field came to; the message is made only on failure, with the path.
struct ScalarOutcome {
  enum class Fail : uint8_t { kNone, kType, kFraction, kOverflow };
  Fail fail = Fail::kNone;
  const char* want = "";  // kType: the kind the field takes
};
DecodeError ScalarError(const ScalarOutcome& o, std::string_view path, const Scalar& s);

class StreamDecoder;

// How the streaming decoder fills a field of one type.
struct SlotOps {
  // Reads a scalar (not null) into the field.
  ScalarOutcome (*scalar)(void* slot, Scalar& s);
  // A container begins at the field: opens its frame on `d` and returns nullptr, or returns the
  // kind the field takes ("array", "object") when it takes no such container.
  const char* (*open)(void* slot, bool object, StreamDecoder& d);
};
template <class T>
const SlotOps* OpsOf();
}  // namespace detail

template <class T>
DecodeResult DecodeValue(const Value& v, T& out, std::string_view path);

template <class T>
void EncodeValue(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value)
    return v.empty();
  else if constexpr (detail::IsOptional<T>::value)
    return !v.has_value();
  else
    return false;
}

namespace detail {

// Collects the fields of a struct for decoding.
struct FieldInfo {
  std::string_view name;
  unsigned opts;
  void* ptr;
  DecodeResult (*decode)(const Value&, void*, std::string_view);
  const SlotOps* ops;
};

struct Collector {
  static constexpr size_t kMax = 48;  // fields of one struct
  FieldInfo fields[kMax];
  size_t count = 0;
  template <class F>
  void operator()(std::string_view name, F& f, unsigned opts = 0) {
    if (count == kMax) throw std::logic_error("json: too many fields in one struct");
    fields[count++] = {name, opts, &f,
                       [](const Value& v, void* p, std::string_view path) {
                         return DecodeValue(v, *static_cast<F*>(p), path);
                       },
                       OpsOf<F>()};
  }
};

struct EncodeVisitor {
  Writer& w;
  template <class F>
  void operator()(std::string_view name, const F& f, unsigned opts = 0) {
    if constexpr (IsArrayStream<F>::value) {
      return;  // read only
    } else {
      if (opts & kDecodeOnly) return;
      if ((opts & kOmitEmpty) && IsEmpty(f)) return;
      w.Key(name);
      EncodeValue(w, f);
    }
  }
};

template <class T>
concept Bindable = std::is_class_v<T> && requires(T& t, Collector& c) {
  t.Fields(c);
};

DecodeResult DecodeStructMembers(const Value& v, FieldInfo* fields, size_t count,
                                 std::string_view path);

inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string s(path);
  s += '.';
  s += key;
  return s;
}

}  // namespace detail

template <class T>
DecodeResult DecodeValue(const Value& v, T& out, std::string_view path) {
  using detail::RangeError;
  using detail::TypeError;
  if (v.kind == Value::Kind::Null) return std::nullopt;  // null leaves the field alone
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Value::Kind::Bool) return TypeError(path, "bool", v);
    out = v.boolean;
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind != Value::Kind::Number) return TypeError(path, "integer", v);
    const std::string& lit = v.text;
    if (lit.find_first_of(".eE") != std::string::npos)
      return RangeError(path, "cannot decode number " + lit + " into integer field \"" +
                                  std::string(path) + "\"");
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<T>) {
      long long x = std::strtoll(lit.c_str(), &end, 10);
      if (errno == ERANGE || *end || x < std::numeric_limits<T>::min() ||
          x > std::numeric_limits<T>::max())
        return RangeError(path, "number " + lit + " overflows field \"" + std::string(path) + "\"");
      out = static_cast<T>(x);
    } else {
      if (!lit.empty() && lit[0] == '-')
        return RangeError(path, "number " + lit + " overflows field \"" + std::string(path) + "\"");
      unsigned long long x = std::strtoull(lit.c_str(), &end, 10);
      if (errno == ERANGE || *end || x > std::numeric_limits<T>::max())
        return RangeError(path, "number " + lit + " overflows field \"" + std::string(path) + "\"");
      out = static_cast<T>(x);
    }
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind != Value::Kind::Number) return TypeError(path, "number", v);
    if (std::isinf(v.number))
      return RangeError(path,
                        "number " + v.text + " overflows field \"" + std::string(path) + "\"");
    out = static_cast<T>(v.number);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Value::Kind::String) return TypeError(path, "string", v);
    out = v.text;
    return std::nullopt;
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type inner{};
    if (out) inner = *out;
    DecodeResult st = DecodeValue(v, inner, path);
    if (st) return st;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (detail::IsArrayStream<T>::value) {
    if (v.kind != Value::Kind::Array) return TypeError(path, "array", v);
    if (out.begin) out.begin();
    for (size_t i = 0; i < v.items.size(); ++i) {
      out.pending = {};
      DecodeResult st = DecodeValue(v.items[i], out.pending, detail::Join(path, std::to_string(i)));
      if (st) return st;
      if (!(out.skip_null && v.items[i].IsNull())) out.item(std::move(out.pending));
    }
    return std::nullopt;
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.kind != Value::Kind::Array) return TypeError(path, "array", v);
    T result;
    result.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      DecodeResult st = DecodeValue(v.items[i], result[i], detail::Join(path, std::to_string(i)));
      if (st) return st;
    }
    out = std::move(result);
    return std::nullopt;
  } else if constexpr (detail::IsMap<T>::value) {
    if (v.kind != Value::Kind::Object) return TypeError(path, "object", v);
    for (const auto& [k, mv] : v.members) {
      typename T::mapped_type item{};
      auto it = out.find(k);
      if (it != out.end()) item = it->second;
      DecodeResult st = DecodeValue(mv, item, detail::Join(path, k));
      if (st) return st;
      out[k] = std::move(item);
    }
    return std::nullopt;
  } else if constexpr (detail::Bindable<T>) {
    if (v.kind != Value::Kind::Object) return TypeError(path, "object", v);
    detail::Collector c;
    out.Fields(c);
    return detail::DecodeStructMembers(v, c.fields, c.count, path);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
  }
}

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v)
      EncodeValue(w, *v);
    else
      w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) EncodeValue(w, x);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      EncodeValue(w, x);
    }
    w.EndObject();
  } else if constexpr (detail::Bindable<T>) {
    w.BeginObject();
    detail::EncodeVisitor ev{w};
    const_cast<T&>(v).Fields(ev);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
  }
}

// ---------------------------------------------------------------------------
// Streaming decoder (json::Decode): parse events go straight into the target.

namespace detail {

struct Frame;

// How the streaming decoder walks one kind of container.
struct ContainerOps {
  enum class Part : uint8_t { kName, kKey, kIndex };  // what names an element in a path
  Part part;
  // The field that takes the next element (arrays; `key` empty) or member `key` (objects), with
  // its ops; nullptr when the value is to be skipped.
  void* (*element)(Frame& f, std::string& key, const SlotOps** ops);
  // The element's value is complete (`was_null`: it was null); may be null.
  void (*done)(Frame& f, bool was_null);
};

// One open container being read.
struct Frame {
  const ContainerOps* ops = nullptr;
  void* target = nullptr;
  bool object = false;
  void* slot = nullptr;  // the field taking the current member (objects)
  const SlotOps* slot_ops = nullptr;
  std::string_view name;  // kName: declared name of the current field
  std::string key;        // kKey: the current key
  size_t index = 0;       // kIndex: elements completed so far
  Collector fields;       // structs
};

class StreamDecoder {
 public:
  template <class T>
  explicit StreamDecoder(T& root) : root_(&root), root_ops_(OpsOf<T>()) {}

  // Reads `text` into the root; `*err` (when given) gets the first problem as Decode reports it.
  Status Run(std::string_view text, DecodeError* err);

  // Opens a container frame (called by the ops of the field where it begins).
  Frame& Push(const ContainerOps* ops, void* target, bool object);

  // Parse events.
  void OnScalar(Scalar* s);  // nullptr: null
  bool OnOpen(bool object);  // false: nested too deep
  void OnKey(std::string& key);
  void OnClose();

 private:
  void Done(bool was_null);
  void Fail(DecodeError e);
  std::string Path() const;
  // Where the next value goes: the root, the slot of the current key, or a new element of the
  // current array (nullptr: a value to skip), with its ops in `*ops`.
  void* CurrentSlot(const SlotOps** ops);

  void* root_;
  const SlotOps* root_ops_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;       // containers open in the document
  size_t skip_depth_ = 0;  // containers open inside a skipped value
  bool failed_ = false;    // a type or range error was met: the rest is only checked for syntax
  bool too_deep_ = false;
  DecodeError error_;
};

template <class T>
ScalarOutcome ScalarInto(Scalar& s, T& out) {
  using Fail = ScalarOutcome::Fail;
  if constexpr (std::is_same_v<T, Value>) {
    out = Value{};
    out.kind = s.kind;
    out.boolean = s.boolean;
    out.number = s.number;
    if (s.text) out.text = std::move(*s.text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (s.kind != Value::Kind::Bool) return {Fail::kType, "bool"};
    out = s.boolean;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (s.kind != Value::Kind::Number) return {Fail::kType, "integer"};
    const std::string& lit = *s.text;
    if (lit.find_first_of(".eE") != std::string::npos) return {Fail::kFraction};
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<T>) {
      long long x = std::strtoll(lit.c_str(), &end, 10);
      if (errno == ERANGE || *end || x < std::numeric_limits<T>::min() ||
          x > std::numeric_limits<T>::max())
        return {Fail::kOverflow};
      out = static_cast<T>(x);
    } else {
      if (!lit.empty() && lit[0] == '-') return {Fail::kOverflow};
      unsigned long long x = std::strtoull(lit.c_str(), &end, 10);
      if (errno == ERANGE || *end || x > std::numeric_limits<T>::max()) return {Fail::kOverflow};
      out = static_cast<T>(x);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (s.kind != Value::Kind::Number) return {Fail::kType, "number"};
    if (std::isinf(s.number)) return {Fail::kOverflow};
    out = static_cast<T>(s.number);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (s.kind != Value::Kind::String) return {Fail::kType, "string"};
    out = std::move(*s.text);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (out) inner = *out;
    ScalarOutcome o = ScalarInto(s, inner);
    if (o.fail == Fail::kNone) out = std::move(inner);
    return o;
  } else if constexpr (IsVector<T>::value || IsArrayStream<T>::value) {
    return {Fail::kType, "array"};
  } else if constexpr (IsMap<T>::value) {
    return {Fail::kType, "object"};
  } else if constexpr (Bindable<T>) {
    return {Fail::kType, "object"};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
  }
}

// Members of a struct: its declared fields, an exact name first, then without regard to case.
void* StructElement(Frame& f, std::string& key, const SlotOps** ops);
// Members of a json::Value container.
void* ValueElement(Frame& f, std::string& key, const SlotOps** ops);
inline constexpr ContainerOps kStructOps{ContainerOps::Part::kName, &StructElement, nullptr};
inline constexpr ContainerOps kValueObjectOps{ContainerOps::Part::kKey, &ValueElement, nullptr};
inline constexpr ContainerOps kValueArrayOps{ContainerOps::Part::kIndex, &ValueElement, nullptr};

template <class T>
struct VectorWalk {
  static void* Element(Frame& f, std::string&, const SlotOps** ops) {
    auto& v = *static_cast<T*>(f.target);
    v.emplace_back();
    *ops = OpsOf<typename T::value_type>();
    return &v.back();
  }
  static constexpr ContainerOps kOps{ContainerOps::Part::kIndex, &Element, nullptr};
};

template <class T>
struct MapWalk {
  static void* Element(Frame& f, std::string& key, const SlotOps** ops) {
    f.key = key;
    *ops = OpsOf<typename T::mapped_type>();
    return &(*static_cast<T*>(f.target))[f.key];
  }
  static constexpr ContainerOps kOps{ContainerOps::Part::kKey, &Element, nullptr};
};

template <class T>
struct StreamWalk {
  using Item = decltype(T::pending);
  static void* Element(Frame& f, std::string&, const SlotOps** ops) {
    auto& st = *static_cast<T*>(f.target);
    st.pending = Item{};
    *ops = OpsOf<Item>();
    return &st.pending;
  }
  static void Done(Frame& f, bool was_null) {
    auto& st = *static_cast<T*>(f.target);
    if (!(was_null && st.skip_null)) st.item(std::move(st.pending));
  }
  static constexpr ContainerOps kOps{ContainerOps::Part::kIndex, &Element, &Done};
};

template <class T>
const char* OpenInto(void* slot, bool object, StreamDecoder& d) {
  T& out = *static_cast<T*>(slot);
  if constexpr (std::is_same_v<T, Value>) {
    out = Value{};
    out.kind = object ? Value::Kind::Object : Value::Kind::Array;
    d.Push(object ? &kValueObjectOps : &kValueArrayOps, slot, object);
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return OpsOf<typename T::value_type>()->open(&*out, object, d);
  } else if constexpr (IsVector<T>::value) {
    if (object) return "array";
    out.clear();
    d.Push(&VectorWalk<T>::kOps, slot, false);
    return nullptr;
  } else if constexpr (IsArrayStream<T>::value) {
    if (object) return "array";
    if (out.begin) out.begin();
    d.Push(&StreamWalk<T>::kOps, slot, false);
    return nullptr;
  } else if constexpr (IsMap<T>::value) {
    if (!object) return "object";
    d.Push(&MapWalk<T>::kOps, slot, true);
    return nullptr;
  } else if constexpr (Bindable<T>) {
    if (!object) return "object";
    Frame& f = d.Push(&kStructOps, slot, true);
    out.Fields(f.fields);
    return nullptr;
  } else {
    Scalar none;
    return ScalarInto(none, out).want;  // the scalar kind the field takes
  }
}

template <class T>
const SlotOps* OpsOf() {
  static constexpr SlotOps kOps{
      [](void* slot, Scalar& s) { return ScalarInto(s, *static_cast<T*>(slot)); }, &OpenInto<T>};
  return &kOps;
}

}  // namespace detail

// Decodes a parsed document into `out` (fields absent from it keep their values). On failure
// `*err` (when given) holds the first problem in document order; decoding stops there, so fields
// after it are left as they were.
template <class T>
Status DecodeFrom(const Value& doc, T& out, DecodeError* err = nullptr) {
  DecodeResult r = DecodeValue(doc, out, "");
  if (!r) return Status::Ok();
  Status st = Error{r->message};
  if (err) *err = std::move(*r);
  return st;
}

// Decodes `text` into `out` as it is read (fields absent from the text keep their values), with
// the result of Parse then DecodeFrom: a syntax error anywhere in the text wins over a type or
// range error before it. On failure the field where decoding stopped may hold part of its value.
template <class T>
Status Decode(std::string_view text, T& out, DecodeError* err = nullptr) {
  detail::StreamDecoder d(out);
  return d.Run(text, err);
}

// Encodes `v`; returns "" when a number in it cannot be written (NaN, infinity).
template <class T>
std::string Encode(const T& v) {
  Writer w;
  EncodeValue(w, v);
  if (!w.ok()) return "";
  return w.Take();
}

}  // namespace agent::json
