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
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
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
  double number = 0;   // Number: its value
  std::string text;    // String: the text; Number: the literal as written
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
std::string FormatDouble(double d);   // "" for NaN/Inf
void AppendEscaped(std::string& out, std::string_view s);  // with the quotes

// ---------------------------------------------------------------------------
// Binding machinery.

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T, class C, class A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

DecodeError TypeError(std::string_view path, const char* want, const Value& got);
DecodeError RangeError(std::string_view path, std::string message);
bool EqualFold(std::string_view a, std::string_view b);
}  // namespace detail

template <class T>
DecodeResult DecodeValue(const Value& v, T& out, std::string_view path);

template <class T>
void EncodeValue(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) return v.empty();
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else return false;
}

namespace detail {

// Collects the fields of a struct for decoding.
struct FieldInfo {
  std::string_view name;
  unsigned opts;
  void* ptr;
  DecodeResult (*decode)(const Value&, void*, std::string_view);
};

struct Collector {
  static constexpr size_t kMax = 48;  // fields of one struct
  FieldInfo fields[kMax];
  size_t count = 0;
  template <class F>
  void operator()(std::string_view name, F& f, unsigned opts = 0) {
    if (count == kMax) throw std::logic_error("json: too many fields in one struct");
    fields[count++] = {name, opts, &f, [](const Value& v, void* p, std::string_view path) {
                         return DecodeValue(v, *static_cast<F*>(p), path);
                       }};
  }
};

struct EncodeVisitor {
  Writer& w;
  template <class F>
  void operator()(std::string_view name, const F& f, unsigned opts = 0) {
    if (opts & kDecodeOnly) return;
    if ((opts & kOmitEmpty) && IsEmpty(f)) return;
    w.Key(name);
    EncodeValue(w, f);
  }
};

template <class T>
concept Bindable = std::is_class_v<T> && requires(T& t, Collector& c) { t.Fields(c); };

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
      if (errno == ERANGE || *end || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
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
    if (v) EncodeValue(w, *v);
    else w.Null();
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

// Decodes `text` into `out` (fields absent from the text keep their values); `*err` as above.
template <class T>
Status Decode(std::string_view text, T& out, DecodeError* err = nullptr) {
  Result<Value> doc = Parse(text, err);
  if (!doc.ok()) return Error{doc.error()};
  return DecodeFrom(*doc, out, err);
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
