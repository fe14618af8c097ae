// Construction, access and equality of engine values.
#include "xllhost/engine/value.h"

#include <cassert>

namespace xllhost {

// Builds engine values, hands out their contents and compares them. Each factory stores one
// alternative in the variant, and its index is what kind() reports, so the stored type alone
// decides the kind. Callers check kind() first and then use the matching accessor, which asserts
// it. Arrays, references and closures sit behind shared pointers to const, so copies of a Value
// share one block.
Value Value::missing() {
  Value v;
  v.storage_ = MissingTag{};
  return v;
}

Value Value::text(std::u16string s) {
  Value v;
  v.storage_ = std::move(s);
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.storage_ = b;
  return v;
}

Value Value::error(ErrorCode e) {
  Value v;
  v.storage_ = e;
  return v;
}

Value Value::array(Array a) {
  Value v;
  v.storage_ = std::make_shared<const Array>(std::move(a));
  return v;
}

Value Value::reference(Reference r) {
  Value v;
  v.storage_ = std::make_shared<const Reference>(std::move(r));
  return v;
}

Value Value::reference(std::shared_ptr<const Reference> r) {
  // asReference dereferences this pointer without a test of its own.
  assert(r != nullptr);
  Value v;
  v.storage_ = std::move(r);
  return v;
}

Value Value::lazy(LazyCode code) {
  Value v;
  // Copies only the pointers and the op range; the program and locals stay owned elsewhere and
  // must outlive the value.
  v.storage_ = code;
  return v;
}

// The variant's alternatives are listed in the order of Kind.

const std::u16string &Value::asText() const {
  assert(kind() == Kind::Text);
  return std::get<std::u16string>(storage_);
}

bool Value::asBool() const {
  assert(kind() == Kind::Bool);
  return std::get<bool>(storage_);
}

ErrorCode Value::asError() const {
  assert(kind() == Kind::Error);
  return std::get<ErrorCode>(storage_);
}

const Array &Value::asArray() const {
  assert(kind() == Kind::Array);
  return *std::get<std::shared_ptr<const Array>>(storage_);
}

const Reference &Value::asReference() const {
  assert(kind() == Kind::Reference);
  return *std::get<std::shared_ptr<const Reference>>(storage_);
}

Value Value::lambda(std::shared_ptr<const Closure> closure) {
  Value v;
  v.storage_ = std::move(closure);
  return v;
}

const Closure &Value::asLambda() const {
  assert(kind() == Kind::Lambda);
  return *std::get<std::shared_ptr<const Closure>>(storage_);
}

const LazyCode &Value::asLazy() const {
  assert(kind() == Kind::Lazy);
  return std::get<LazyCode>(storage_);
}

// Arrays and references compare by content, not by the shared pointer.
bool operator==(const Value &a, const Value &b) {
  // No coercion takes place: an empty cell does not equal the number 0 here, though CompareScalars
  // treats them as equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Array: {
      const Array &x = a.asArray(), &y = b.asArray();
      // Comparing the cells calls this operator again for each pair.
      return x.rows == y.rows && x.columns == y.columns && x.cells == y.cells;
    }
    case Value::Kind::Reference:
      return a.asReference() == b.asReference();
    default:
      // Texts compare exactly, case included, and lambdas are equal only when they share the same
      // closure object.
      return a.storage_ == b.storage_;
  }
}

}  // namespace xllhost
