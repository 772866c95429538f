/*
 * Computes and compares MD5, SHA-1 and SHA-256 digests through OpenSSL's EVP interface. GetService
 * turns a Type into a service; Calculate feeds the stream in blocks to a digest from that
 * service's own NewDigest, and Validate passes the result to its Matches. The shared EvpService
 * thus needs just those two methods from each kind, while none skips the stream and accepts
 * whatever it is given. The conversion functions map text and JSON to the four kinds and fall back
 * to NONE.
 */
#include "keelkit/checksum/checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "keelkit/runtime/logger/logger.h"
#include "keelkit/strings/strings.h"

namespace keelkit::checksum {

namespace {

// Two digits per byte, high half first: 0xa9 gives 'a' then '9'.
std::string Hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Owns ctx_, so copying is disabled: a second owner would free it twice.
class EvpDigest : public Digest {
  public:
    explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(ctx_, md, nullptr);
    }
    ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;
    void Update(const void* data, std::size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
    std::string Final() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Finalising ends the computation, so neither Update nor Final may follow on the same
        // object. len receives the real digest size, 16 bytes for MD5, which makes 32 digits.
        EVP_DigestFinal_ex(ctx_, out, &len);
        return Hex(out, len);
    }

  private:
    EVP_MD_CTX* ctx_;
};

Result<std::string> CalculateWith(const Service& svc, std::istream& in) {
    Result<std::string> r;
    auto digest = svc.NewDigest();
    if (!digest) return r;
    std::vector<char> buf(1 << 16);
    // The last block is usually short: read then sets the end and fail flags, but gcount still
    // holds the tail, which is hashed before the condition is tested again. A 70,000-byte stream
    // goes in as 65,536 and 4,464 bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n > 0) digest->Update(buf.data(), static_cast<std::size_t>(n));
    }
    // Reaching the end also sets failbit, so badbit alone is taken as a read failure.
    if (in.bad()) {
        r.err = exception::New("read error");
        return r;
    }
    r.value = digest->Final();
    return r;
}

class EvpService : public Service {
  public:
    Result<std::string> Calculate(std::istream& in) const override {
        return CalculateWith(*this, in);
    }

    Result<bool> Validate(std::istream& in, std::string_view expected) const override {
        auto calc = Calculate(in);
        if (calc.err) {
            return {false,
                    Errorf("Checksum cannot be Calculated from downloaded component, Err : %s",
                           calc.err)};
        }
        return Matches(calc.value, expected);
    }
};

}  // namespace

class md5Impl : public EvpService {
  public:
    std::unique_ptr<Digest> NewDigest() const override {
        return std::make_unique<EvpDigest>(EVP_md5());
    }
    Result<bool> Matches(std::string_view calculated, std::string_view expected) const override {
        if (strings::ToUpper(strings::TrimSpace(calculated)) ==
            strings::ToUpper(strings::TrimSpace(expected)))
            return {true, nullptr};
        return {false, exception::New("Checksum validation failed")};
    }
};

namespace {
// SHA-1 and SHA-256 compare the same way: without case and, so that a checksum
// file ending in a line break is accepted, without surrounding blanks.
Result<bool> ShaMatches(std::string_view calculated, std::string_view expected) {
    if (strings::ToUpper(strings::TrimSpace(calculated)) ==
        strings::ToUpper(strings::TrimSpace(expected)))
        return {true, nullptr};
    logger::Get().Trace(
        "NoTransactionID",
        "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s",
        std::string(calculated), std::string(expected));
    return {false, ErrChecksumInvalid};
}
}  // namespace

class sha1Impl : public EvpService {
  public:
    std::unique_ptr<Digest> NewDigest() const override {
        return std::make_unique<EvpDigest>(EVP_sha1());
    }
    Result<bool> Matches(std::string_view calculated, std::string_view expected) const override {
        return ShaMatches(calculated, expected);
    }
};

class sha256Impl : public EvpService {
  public:
    std::unique_ptr<Digest> NewDigest() const override {
        return std::make_unique<EvpDigest>(EVP_sha256());
    }
    Result<bool> Matches(std::string_view calculated, std::string_view expected) const override {
        return ShaMatches(calculated, expected);
    }
};

class none : public Service {
  public:
    Result<std::string> Calculate(std::istream&) const override { return {}; }
    Result<bool> Validate(std::istream&, std::string_view) const override {
        return {true, nullptr};
    }
    Result<bool> Matches(std::string_view, std::string_view) const override {
        return {true, nullptr};
    }
    std::unique_ptr<Digest> NewDigest() const override { return nullptr; }
};

const Error& ErrChecksumInvalid = exception::Constant("ErrChecksumInvalid");
const Error& ErrUnsupportedType = exception::Constant("ErrUnsupportedChecksumType");

void Type::Format(std::string& out, const util::Verb& v) const {
    // For MD5 the plus form is {order:2 Name:MD5 value:"MD5"} and the plain form {2 MD5 "MD5"}.
    if (v.plus) {
        out += util::Sprintf("{order:%d Name:%s value:%s}", order, Name, value);
    } else {
        out += util::Sprintf("{%d %s %s}", order, Name, value);
    }
}

Type GetType(std::string_view text) {
    std::string name = strings::ToUpper(strings::TrimSpace(text));
    for (const Type* t : {&MD5, &SHA1, &SHA256, &NONE}) {
        if (t->Name == name) return *t;
    }
    return NONE;
}

// Compares with the quoted value field, so "sha1" with its quotes gives SHA1, whereas bare sha1
// gives NONE.
Type TypeFromRawJSON(std::string_view raw) {
    std::string v = strings::ToUpper(strings::TrimSpace(raw));
    for (const Type* t : {&NONE, &MD5, &SHA1, &SHA256}) {
        if (t->value == v) return *t;
    }
    return NONE;
}

void to_json(nlohmann::json& j, const Type& t) {
    // The zero Type does not survive a round trip: it is written as null, which from_json reads as
    // NONE.
    if (t.Name.empty()) {
        j = nullptr;
    } else {
        j = t.Name;
    }
}

// dump puts the quotes back on a string, which is the form TypeFromRawJSON compares; the number 4
// becomes the bare text 4 and ends as NONE.
void from_json(const nlohmann::json& j, Type& t) { t = TypeFromRawJSON(j.dump()); }

// Compares all three fields, so a Type built by hand with a right Name but a different order or
// value gets ErrUnsupportedType and not the accepting service of NONE.
Result<std::shared_ptr<Service>> GetService(const Type& type) {
    if (type == MD5) return {std::make_shared<md5Impl>(), nullptr};
    if (type == SHA1) return {std::make_shared<sha1Impl>(), nullptr};
    if (type == SHA256) return {std::make_shared<sha256Impl>(), nullptr};
    if (type == NONE) return {std::make_shared<none>(), nullptr};
    return {nullptr, ErrUnsupportedType};
}

Result<std::string> CalculateFile(const Type& type, const std::string& path) {
    auto svc = GetService(type);
    if (svc.err) return {{}, svc.err};
    // Binary mode keeps the bytes unchanged on platforms where text mode would translate line ends
    // and so alter the digest.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, Errorf("open %s: cannot read the file", path)};
    return svc.value->Calculate(in);
}

}  // namespace keelkit::checksum
