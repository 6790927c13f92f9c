/*
 * Turns the run-time kind and bit count of a QFormat into tag types handed to a generic functor,
 * called exactly once, so its decode loops are instantiated per format.
 */
#pragma once
// Calls a kernel template with the bit width and element kind of a format as constants.

#include <type_traits>

#include "tcr-quant-simd.h"
#include "tcr-quant.h"

namespace tessel::tcr::detail {

template <int B>
using BitsC = std::integral_constant<int, B>;
template <qsimd::Elem E>
using ElemC = std::integral_constant<qsimd::Elem, E>;

template <class F>
void dispatch_format(const QFormat& fmt, F&& f) {
  using qsimd::Elem;
  switch (fmt.kind) {
    case QKind::Mxfp4:
    case QKind::Nvfp4: f(BitsC<4>{}, ElemC<Elem::Fp4>{}); return;
    case QKind::Mxfp8: f(BitsC<8>{}, ElemC<Elem::Fp8>{}); return;
    case QKind::Affine: break;
  }
  switch (fmt.bits) {
    case 2: f(BitsC<2>{}, ElemC<Elem::Int>{}); return;
    case 3: f(BitsC<3>{}, ElemC<Elem::Int>{}); return;
    case 4: f(BitsC<4>{}, ElemC<Elem::Int>{}); return;
    case 5: f(BitsC<5>{}, ElemC<Elem::Int>{}); return;
    case 6: f(BitsC<6>{}, ElemC<Elem::Int>{}); return;
    // Besides 8 this catches any width not listed; quant_format rejects those, so formats it
    // builds arrive here only with 8.
    default: f(BitsC<8>{}, ElemC<Elem::Int>{}); return;
  }
}

}  // namespace tessel::tcr::detail
