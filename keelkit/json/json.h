// JSON reading and writing with coded errors.
//
// Records are bound to JSON once (see binding.h); these functions read and
// write them and report every failure as a coded error (keelkit/exception)
// with one of the codes below:
//
//   keelkit::json::FactoryJSONImpl factory;
//   CoreConfig cfg = DefaultCoreConfig();              // defaults first ...
//   Error err = factory.GetDeserializerJSON().ReadFile(&cfg, path);  // ... file over them
//   err = factory.GetSerializerJSON().WriteFile(path, cfg);
//
// or the package functions directly: ReadFile(&cfg, path), WriteFile(path, cfg),
// ReadString(&v, text), WriteByteStream(v), Marshal(v) (compact text).
//
// Written text: three-blank indent, one blank after each colon, {} and [] for
// empty objects and arrays, record fields in declared order, map keys sorted,
// <, > and & escaped as \u003c, \u003e and \u0026, one final line feed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "keelkit/exception/error.h"
#include "keelkit/exception/exception.h"
#include "keelkit/json/binding.h"

namespace keelkit::json {

// Error codes (the text of the coded errors this package returns).
inline constexpr const char* kJSONNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr const char* kJSONInvalidStream = "JSONInvalidStream";
inline constexpr const char* kJSONFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr const char* kJSONBlankString = "JSONBlankString";
inline constexpr const char* kJSONEmptyFilePath = "JSONEmptyFilePath";
inline constexpr const char* kJSONFileNotFound = "JSONFileNotFound";
inline constexpr const char* kJSONFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr const char* kJSONInvalidFilePathOrUnableToRead =
    "JSONInvalidFilePathOrUnableToRead";
inline constexpr const char* kErrJSONFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr const char* kErrJSONFileCreateError = "ErrJSONFileCreateError";
inline constexpr const char* kErrFlushData = "ErrFlushData";

// Upper bound of what a read takes in (files, streams, texts).
inline constexpr std::size_t kMaxInputBytes = 64u << 20;
// Deepest nesting of arrays and objects a read accepts. Copying, converting
// and writing a parsed value recurse once per level, so the bound keeps a
// hostile document well inside a small thread stack (512 KiB).
inline constexpr int kMaxDepth = 512;

// ---------------------------------------------------------------------------
// Type-erased targets and values (so the serializer interfaces can be virtual
// and mocked).

// A reference to a value to be filled. Made from a pointer; a null pointer is
// the empty reference.
class Target {
  public:
    Target(std::nullptr_t) {}  // NOLINT: implicit on purpose
    template <class T>
    Target(T* target)  // NOLINT: implicit on purpose
        : ptr_(target), read_(target ? &ReadInto<T> : nullptr) {}

    bool Empty() const { return ptr_ == nullptr; }
    Error Read(const Value& v) const { return read_(v, ptr_); }

  private:
    template <class T>
    static Error ReadInto(const Value& v, void* p) {
        return DecodeValue(v, *static_cast<T*>(p));
    }
    void* ptr_ = nullptr;
    Error (*read_)(const Value&, void*) = nullptr;
};

// A reference to a value to be written.
class Source {
  public:
    template <class T>
    Source(const T& value)  // NOLINT: implicit on purpose
        : ptr_(&value), encode_(&EncodeFrom<T>) {}

    Result<std::string> Encode(const Style& style) const { return encode_(ptr_, style); }

  private:
    template <class T>
    static Result<std::string> EncodeFrom(const void* p, const Style& style) {
        return json::Encode(*static_cast<const T*>(p), style);
    }
    const void* ptr_;
    Result<std::string> (*encode_)(const void*, const Style&);
};

// ---------------------------------------------------------------------------
// Package functions.

// Reads one JSON value from `input` into `target`: an empty target gives
// "JSONNotAPointerOrNil"; input that is empty, all white space, unreadable or
// begins with "]" or "}" gives "JSONInvalidStream"; invalid JSON or a value that
// does not fit gives "JSONFailedToDeserialize" (parser error inside). Only the
// first value is read; a top-level null leaves the target as it was.
Error Deserialize(Target target, std::istream& input);
Error DeserializeText(Target target, std::string_view input);

// Writes `value` as JSON text to `output` in one piece (three-blank indent,
// final line feed). A value that cannot be written or a refusing stream gives
// "ErrJSONFailedToSerialize"; in the first case nothing reaches the stream.
Error Serialize(std::ostream& output, Source value);

// ReadString: an empty text gives "JSONBlankString", otherwise DeserializeText.
Error ReadString(Target target, std::string_view text);

// ReadFile: an empty path gives "JSONEmptyFilePath"; a missing file
// "JSONFileNotFound", an unreadable one "JSONFilePermissionDenied", any other
// read failure (a folder, a file above kMaxInputBytes) "JSONInvalidFilePathOrUnableToRead";
// otherwise the content is read with DeserializeText (which then checks the
// target).
Error ReadFile(Target target, const std::string& path);

// WriteByteStream: the text that Serialize writes, as bytes.
Result<std::string> WriteByteStream(Source value);

// WriteFile: writes the value as the whole content of `path`, atomically
// (temporary file in the same folder, fsync, rename): an empty path gives
// "JSONEmptyFilePath"; a value that cannot be written "ErrJSONFailedToSerialize"
// and the file is left as it was; a file that cannot be created
// "ErrJSONFileCreateError"; a failed write "ErrJSONFailedToSerialize". An
// existing file keeps its mode; a new one gets `newFileMode` less the
// process's file-creation mask (0666 gives 0644 under the usual mask 022).
Error WriteFile(const std::string& path, Source value, mode_t newFileMode = 0666);
// The same with another style (for instance a tab indent).
Error WriteFileStyled(const std::string& path, Source value, const Style& style,
                      mode_t newFileMode = 0666);

// A write killed between creating its temporary file and the rename leaves
// the temporary behind (".<file name>.tmp-..." in the file's folder), a full
// or partial copy of what was being written. RemoveStaleTemporaries removes
// those of `path` whose writing process is gone, and any older than
// kStaleTemporaryAge whoever wrote them (no write takes that long; a writer
// that still did would only see its rename fail). Temporaries of this
// process younger than that are left alone, as are links and folders. Gives
// the number removed. Owners of a file call it when they start using it.
inline constexpr std::chrono::minutes kStaleTemporaryAge{60};
int RemoveStaleTemporaries(const std::string& path);

// Compact JSON text without a final line feed (bodies of requests); the error,
// when set, is "ErrJSONFailedToSerialize" with the cause inside.
Result<std::string> Marshal(Source value);
// Reads `text` into `target` like ReadString.
inline Error Unmarshal(std::string_view text, Target target) { return ReadString(target, text); }

// Whether `err` is (or wraps) a file-operation system error, and its code:
// "JSONFileNotFound" for a missing file, "JSONFilePermissionDenied" for a
// permission refusal; not recognised otherwise.
struct OsErrorCode {
    bool recognised = false;
    std::string code;
};
OsErrorCode GetOsErrorMessage(const Error& err);

// Error type and code of a read error: "JSONFilePermissionDenied" gives
// "FileSystem"/"AccessDenied", "JSONFileNotFound" gives "FileSystem"/"FileNotFound",
// any other text "Internal"/"Operational".
struct ErrorTypeAndCode {
    std::string type;
    std::string code;
    bool operator==(const ErrorTypeAndCode&) const = default;
};
ErrorTypeAndCode DetermineJsonDeserializeErrors(const Error& err);

// ---------------------------------------------------------------------------
// Services (stateless), as the composition root hands them out.

class SerializerJSON {
  public:
    virtual ~SerializerJSON() = default;
    virtual Error Write(std::ostream& output, Source value) const = 0;
    virtual Result<std::string> WriteByteStream(Source value) const = 0;
    virtual Error WriteFile(const std::string& path, Source value) const = 0;
};

class DeserializerJSON {
  public:
    virtual ~DeserializerJSON() = default;
    virtual Error ReadFile(Target target, const std::string& path) const = 0;
    virtual Error ReadString(Target target, std::string_view text) const = 0;
};

class serializerJSONImpl : public SerializerJSON {
  public:
    Error Write(std::ostream& output, Source value) const override;
    Result<std::string> WriteByteStream(Source value) const override;
    Error WriteFile(const std::string& path, Source value) const override;
};

class deserializerJSONImpl : public DeserializerJSON {
  public:
    Error ReadFile(Target target, const std::string& path) const override;
    Error ReadString(Target target, std::string_view text) const override;
};

class FactoryJSON {
  public:
    virtual ~FactoryJSON() = default;
    virtual const SerializerJSON& GetSerializerJSON() const = 0;
    virtual const DeserializerJSON& GetDeserializerJSON() const = 0;
};

class FactoryJSONImpl : public FactoryJSON {
  public:
    const SerializerJSON& GetSerializerJSON() const override;
    const DeserializerJSON& GetDeserializerJSON() const override;
};

}  // namespace keelkit::json
