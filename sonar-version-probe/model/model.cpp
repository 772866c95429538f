#include "sonar-version-probe/model/model.h"

#include <sys/stat.h>

#include <mutex>

namespace sonar::model {
namespace {

std::mutex& productTypeMutex() {
    static std::mutex mu;
    return mu;
}

std::string& productTypeValue() {
    static std::string value(kDefaultProductType);
    return value;
}

}  // namespace

std::string ProductType() {
    std::lock_guard lock(productTypeMutex());
    return productTypeValue();
}

void SetProductType(std::string productType) {
    std::lock_guard lock(productTypeMutex());
    productTypeValue() = std::move(productType);
}

std::string GetSemanticVersion(std::string_view version) {
    std::string out;
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        auto dot = version.find('.', pos);
        auto part =
            version.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (parts > 0) out.push_back('.');
        out.append(part);
        ++parts;
        if (dot == std::string_view::npos || parts == 3) break;
        pos = dot + 1;
    }
    return out;
}

keelkit::Error RefuseSpecialFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    return keelkit::Errorf("read %s: not a regular file", path);
}

}  // namespace sonar::model
