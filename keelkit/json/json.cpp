#include "keelkit/json/json.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <streambuf>
#include <utility>

#include "keelkit/json/source.h"
#include "keelkit/platform/files.h"

namespace keelkit::json {

namespace {

using exception::New;

// Builds the parsed value and refuses nesting deeper than kMaxDepth.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Value> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<Value>;
    explicit BoundedDomParser(Value& root) : Base(root, true) {}

    bool start_object(std::size_t n) {
        if (++depth_ > kMaxDepth) throw TooDeep();
        return Base::start_object(n);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (++depth_ > kMaxDepth) throw TooDeep();
        return Base::start_array(n);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

    struct TooDeep {};

  private:
    int depth_ = 0;
};

// What the parser's messages may say after the quoted input: "; expected "
// and the name of a kind of token.
constexpr std::string_view kExpectedTails[] = {
    "; expected <uninitialized>",
    "; expected true literal",
    "; expected false literal",
    "; expected null literal",
    "; expected string literal",
    "; expected number literal",
    "; expected '['",
    "; expected '{'",
    "; expected ']'",
    "; expected '}'",
    "; expected ':'",
    "; expected ','",
    "; expected <parse error>",
    "; expected end of input",
    "; expected '[', '{', or a literal",
    "; expected unknown token",
};

// The parser's messages quote the input around a syntax error ("last read:
// '...'"), name a control character found in a string, or quote a number
// too large to read. The input may be a file that holds keys or tokens, and
// these texts reach logs, so only the parser's own words are kept: line and
// column, what was wrong and what was expected. The quoted text may itself
// hold "'; expected ...", so the message is cut at the quote and only a tail
// that is one of the parser's own texts is put back.
std::string WithoutInputText(std::string message) {
    static constexpr std::string_view kOverflow = "number overflow parsing";
    if (std::size_t at = message.find(kOverflow); at != std::string::npos) {
        message.erase(at + kOverflow.size());
        return message;
    }
    static constexpr std::string_view kMarker = "; last read: '";
    std::size_t start = message.find(kMarker);
    std::string_view tail;
    if (start != std::string::npos) {
        for (std::string_view t : kExpectedTails) {
            if (message.size() - start > t.size() && message.ends_with(t)) tail = t;
        }
        std::string kept(tail);
        message.erase(start);
        message += kept;
    }
    static constexpr std::string_view kControl = "control character ";
    if (std::size_t at = message.find(kControl); at != std::string::npos) {
        std::size_t end = start == std::string::npos ? message.size() : start;
        message.replace(at, end - at, "control character must be escaped");
    }
    return message;
}

// Parses the first JSON value of `input` (a text or a stream); what follows
// it is not looked at.
template <class Input>
Error ParseFirst(Input&& input, Value& out) {
    try {
        BoundedDomParser sax(out);
        nlohmann::ordered_json::sax_parse(std::forward<Input>(input), &sax,
                                          nlohmann::json::input_format_t::json,
                                          /*strict=*/false);
        return nullptr;
    } catch (const nlohmann::json::exception& e) {
        return New(WithoutInputText(e.what()));
    } catch (const BoundedDomParser::TooDeep&) {
        return New("json: exceeded max depth");
    } catch (const std::exception& e) {  // a failing stream buffer, memory
        return New(std::string("json: ") + e.what());
    } catch (...) {
        return New("json: the input could not be read");
    }
}

// Reads a parsed value into the target; a hook that throws fails the read
// instead of leaving this package. `source` is the text `v` was parsed from
// (fields kept as written take their text from it).
Error ReadTarget(const Target& target, const Value& v, std::string_view source) {
    try {
        detail::SourceScope scope(source, v);
        return target.Read(v);
    } catch (const std::exception& e) {
        return New(std::string("json: ") + e.what());
    } catch (...) {
        return New("json: the value could not be read");
    }
}

// Produces the text of a value; a hook that throws fails the write.
Result<std::string> EncodeSource(const Source& value, const Style& style) {
    try {
        return value.Encode(style);
    } catch (const std::exception& e) {
        return {std::string(), New(std::string("json: ") + e.what())};
    } catch (...) {
        return {std::string(), New("json: the value could not be written")};
    }
}

// Hands out at most `limit` characters of another stream buffer, one at a time,
// so that a read takes no more from the stream than the value it parses; keeps
// a copy of what it handed out.
class LimitedBuf : public std::streambuf {
  public:
    LimitedBuf(std::streambuf* source, std::size_t limit) : source_(source), left_(limit) {}

    const std::string& Taken() const { return taken_; }

  protected:
    int_type underflow() override { return left_ == 0 ? traits_type::eof() : source_->sgetc(); }
    int_type uflow() override {
        if (left_ == 0) return traits_type::eof();
        int_type c = source_->sbumpc();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            --left_;
            taken_ += traits_type::to_char_type(c);
        }
        return c;
    }

  private:
    std::streambuf* source_;
    std::size_t left_;
    std::string taken_;
};

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Style FileStyle() { return Style{}; }

Error ReadWholeFile(const std::string& path, std::string& data) {
    // Opening does not wait for a writer when the path names a FIFO; only
    // regular files (and folders, which fail on reading) are read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return exception::NewSystemError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return exception::NewSystemError("stat", path, e);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return New("read " + path + ": not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxInputBytes) {
        ::close(fd);
        return New("read " + path + ": file larger than " + std::to_string(kMaxInputBytes) +
                   " bytes");
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return exception::NewSystemError("read", path, e);
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > kMaxInputBytes) {
            ::close(fd);
            return New("read " + path + ": file larger than " + std::to_string(kMaxInputBytes) +
                       " bytes");
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return nullptr;
}

std::string DirName(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A suffix that no other writer of this process or another one uses at the
// same time (creation is exclusive all the same).
std::string UniqueSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%x-%llx-%llx", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(now));
    return buf;
}

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of a temporary file of `path` up to its unique suffix.
std::string TemporaryPrefix(const std::string& path) {
    // The name is cut so that a long file name still leaves room for the suffix.
    return "." + BaseName(path).substr(0, 128) + ".tmp-";
}

// The writer's process id from a unique suffix ("<pid>-<n>-<time>" in hex);
// 0 when the suffix is not of that form (another writer's temporary).
pid_t WriterOf(std::string_view suffix) {
    int fields = 0;
    std::size_t digits = 0;
    unsigned long long pid = 0;
    for (char c : suffix) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (c == '-' && digits > 0) {
            ++fields;
            digits = 0;
        } else if (hex && digits < 16) {
            if (fields == 0)
                pid = pid * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
        } else {
            return 0;
        }
    }
    if (fields != 2 || digits == 0 || pid == 0 || pid > 0x7fffffffULL) return 0;
    return static_cast<pid_t>(pid);
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Replaces `path` with `data`: temporary file in the same folder, fsync,
// rename, fsync of the folder. An existing file keeps its mode and owner.
Error WriteAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
    std::string dir = DirName(path);
    struct stat st {};
    const bool replacing = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A new file's temporary is created with the new file's mode, so that the
    // process's file-creation mask applies as to any created file. A
    // replacement starts private and gets the old file's mode below, so the
    // content of a private file is never readable by others on the way.
    const mode_t createMode = replacing ? 0600 : (newFileMode & 07777);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = dir + "/" + TemporaryPrefix(path) + UniqueSuffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            return New(kErrJSONFileCreateError, exception::NewSystemError("open", path, errno));
        }
    }
    auto fail = [&](const char* code, Error inner) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return New(code, std::move(inner));
    };
    if (replacing) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not permitted for an ordinary user: the file is then ours.
        }
        ::fchmod(fd, st.st_mode & 07777);
    }
    if (!platform::WriteAll(fd, data))
        return fail(kErrJSONFailedToSerialize, exception::NewSystemError("write", path, errno));
    if (::fsync(fd) != 0)
        return fail(kErrJSONFailedToSerialize, exception::NewSystemError("sync", path, errno));
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return New(kErrJSONFailedToSerialize, exception::NewSystemError("close", path, e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return New(kErrJSONFileCreateError, exception::NewSystemError("rename", path, e));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return nullptr;
}

}  // namespace

Error DeserializeText(Target target, std::string_view input) {
    if (target.Empty()) return New(kJSONNotAPointerOrNil, nullptr);
    std::size_t i = 0;
    while (i < input.size() && IsWhite(input[i])) ++i;
    if (i == input.size() || input[i] == ']' || input[i] == '}')
        return New(kJSONInvalidStream, nullptr);
    Value v;
    std::string_view rest = input.substr(i);
    if (Error err = ParseFirst(rest, v)) return New(kJSONFailedToDeserialize, err);
    if (v.is_null()) return nullptr;
    if (Error err = ReadTarget(target, v, rest)) return New(kJSONFailedToDeserialize, err);
    return nullptr;
}

Error Deserialize(Target target, std::istream& input) {
    if (target.Empty()) return New(kJSONNotAPointerOrNil, nullptr);
    if (!input || input.rdbuf() == nullptr) return New(kJSONInvalidStream, nullptr);
    LimitedBuf limited(input.rdbuf(), kMaxInputBytes);
    using Traits = std::char_traits<char>;
    Traits::int_type c = 0;
    try {
        while (!Traits::eq_int_type(c = limited.sgetc(), Traits::eof()) &&
               IsWhite(Traits::to_char_type(c))) {
            limited.sbumpc();
        }
    } catch (...) {
        return New(kJSONInvalidStream, nullptr);
    }
    if (Traits::eq_int_type(c, Traits::eof()) || c == ']' || c == '}')
        return New(kJSONInvalidStream, nullptr);
    std::istream source(&limited);
    Value v;
    if (Error err = ParseFirst(source, v)) return New(kJSONFailedToDeserialize, err);
    if (v.is_null()) return nullptr;
    if (Error err = ReadTarget(target, v, limited.Taken()))
        return New(kJSONFailedToDeserialize, err);
    return nullptr;
}

Error Serialize(std::ostream& output, Source value) {
    auto r = EncodeSource(value, Style{});
    if (r.err) return New(kErrJSONFailedToSerialize, r.err);
    try {
        output.write(r.value.data(), static_cast<std::streamsize>(r.value.size()));
        output.flush();
    } catch (const std::exception& e) {
        return New(kErrJSONFailedToSerialize, New(e.what()));
    } catch (...) {
        return New(kErrJSONFailedToSerialize, New("the stream refused the text"));
    }
    if (!output) return New(kErrJSONFailedToSerialize, New("the stream refused the text"));
    return nullptr;
}

Error ReadString(Target target, std::string_view text) {
    if (text.empty()) return New(kJSONBlankString, nullptr);
    return DeserializeText(target, text);
}

Error ReadFile(Target target, const std::string& path) {
    if (path.empty()) return New(kJSONEmptyFilePath, nullptr);
    std::string data;
    if (Error err = ReadWholeFile(path, data)) {
        OsErrorCode code = GetOsErrorMessage(err);
        return New(code.recognised ? code.code : std::string(kJSONInvalidFilePathOrUnableToRead),
                   err);
    }
    return DeserializeText(target, data);
}

Result<std::string> WriteByteStream(Source value) {
    auto r = EncodeSource(value, Style{});
    if (r.err) return {std::string(), New(kErrJSONFailedToSerialize, r.err)};
    return r;
}

Error WriteFileStyled(const std::string& path, Source value, const Style& style,
                      mode_t newFileMode) {
    if (path.empty()) return New(kJSONEmptyFilePath, nullptr);
    auto r = EncodeSource(value, style);
    if (r.err) return New(kErrJSONFailedToSerialize, r.err);
    return WriteAtomic(path, r.value, newFileMode);
}

Error WriteFile(const std::string& path, Source value, mode_t newFileMode) {
    return WriteFileStyled(path, value, FileStyle(), newFileMode);
}

int RemoveStaleTemporaries(const std::string& path) {
    if (path.empty()) return 0;
    const std::string dir = DirName(path);
    const std::string prefix = TemporaryPrefix(path);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    const auto now = std::chrono::system_clock::now();
    int removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        const pid_t writer = WriterOf(name.substr(prefix.size()));
        const bool stale = now - modified > kStaleTemporaryAge ||
                           (writer != 0 && writer != ::getpid() && ProcessGone(writer));
        if (stale && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    if (removed > 0) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return removed;
}

Result<std::string> Marshal(Source value) {
    auto r = EncodeSource(value, Style{"", true, false});
    if (r.err) return {std::string(), New(kErrJSONFailedToSerialize, r.err)};
    return r;
}

OsErrorCode GetOsErrorMessage(const Error& err) {
    const auto* sys = err.As<exception::SystemError>();
    if (sys == nullptr) return {};
    switch (sys->Errno()) {
        case ENOENT:
            return {true, kJSONFileNotFound};
        case EACCES:
        case EPERM:
            return {true, kJSONFilePermissionDenied};
        default:
            return {};
    }
}

ErrorTypeAndCode DetermineJsonDeserializeErrors(const Error& err) {
    std::string text = err.Text();
    if (text == kJSONFilePermissionDenied) return {"FileSystem", "AccessDenied"};
    if (text == kJSONFileNotFound) return {"FileSystem", "FileNotFound"};
    return {"Internal", "Operational"};
}

Error serializerJSONImpl::Write(std::ostream& output, Source value) const {
    return Serialize(output, value);
}
Result<std::string> serializerJSONImpl::WriteByteStream(Source value) const {
    return json::WriteByteStream(value);
}
Error serializerJSONImpl::WriteFile(const std::string& path, Source value) const {
    return json::WriteFile(path, value);
}

Error deserializerJSONImpl::ReadFile(Target target, const std::string& path) const {
    return json::ReadFile(target, path);
}
Error deserializerJSONImpl::ReadString(Target target, std::string_view text) const {
    return json::ReadString(target, text);
}

const SerializerJSON& FactoryJSONImpl::GetSerializerJSON() const {
    static const serializerJSONImpl instance;
    return instance;
}
const DeserializerJSON& FactoryJSONImpl::GetDeserializerJSON() const {
    static const deserializerJSONImpl instance;
    return instance;
}

}  // namespace keelkit::json
