#include "observability/exception_chain.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace observability {

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// Adds e and the errors it wraps, innermost first.
void addChain(const std::exception& e, std::vector<ExceptionChain::Link>& links) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    addChain(inner, links);
  } catch (...) {
  }
  links.push_back({demangle(typeid(e).name()), e.what()});
}

}  // namespace

std::vector<ExceptionValue> ExceptionChain::Values() const {
  std::vector<ExceptionValue> values;
  for (const Link& link : Links) values.push_back({link.Type.c_str(), link.Value.c_str()});
  return values;
}

ExceptionChain DescribeException(const std::exception_ptr& crash) {
  ExceptionChain chain;
  if (!crash) {
    chain.Message = "terminate called without an active exception";
    return chain;
  }
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    addChain(e, chain.Links);
  } catch (const char* text) {
    chain.Message = text ? text : "";
  } catch (const std::string& text) {
    chain.Message = text;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    chain.Message =
        fmt::format("crash with a value of type {}", type ? demangle(type->name()) : "unknown");
  }
  return chain;
}

}  // namespace observability
