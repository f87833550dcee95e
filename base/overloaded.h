// The visitor made of several lambdas, for std::visit over a variant's kinds.
#pragma once

namespace quillmar_base {

template <class... F> struct overloaded : F... { using F::operator()...; };
template <class... F> overloaded(F...) -> overloaded<F...>;

} // namespace quillmar_base
