/*
 * Keeps one context pointer per thread, which a scope sets and later puts back, and lets a context
 * hold shared attachments found by the address of their key.
 */
#include "test_context.hpp"

#include <algorithm>

namespace harness {
namespace {

thread_local TestContext* current_context = nullptr;

}  // namespace

TestContext::~TestContext() {
  // Releases the newest attachment first, so one that relies on an earlier one goes before it.
  while (!attachments_.empty())
    attachments_.pop_back();
}

TestContext* TestContext::current() noexcept {
  return current_context;
}

void* TestContext::find(const void* key) const noexcept {
  // With a key attached twice, the earlier entry is found.
  const auto found = std::find_if(attachments_.begin(), attachments_.end(),
                                  [key](const auto& entry) { return entry.first == key; });
  return found == attachments_.end() ? nullptr : found->second.get();
}

void TestContext::attach(const void* key, std::shared_ptr<void> attachment) {
  attachments_.emplace_back(key, std::move(attachment));
}

CurrentTestScope::CurrentTestScope(TestContext& context) noexcept : previous_(current_context) {
  current_context = &context;
}

CurrentTestScope::~CurrentTestScope() {
  current_context = previous_;
}

}  // namespace harness
