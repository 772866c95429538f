/*
 * Keeps one product type for the whole process, starting at the default; a mutex guards it, and
 * readers get a copy made under the lock.
 */
#include "sonar-version-probe/model/model.h"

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

}  // namespace sonar::model
