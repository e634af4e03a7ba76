// Brackets for numeric cores whose bits must not depend on the compiler: no
// multiply and add is contracted into one rounding, so every instruction-set
// variant of a kernel, and every path that shares its arithmetic, gives the
// same bits.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VESK_EXACT_FP_BEGIN _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")
#define VESK_EXACT_FP_END _Pragma("GCC pop_options")
#elif defined(__clang__)
#define VESK_EXACT_FP_BEGIN _Pragma("clang fp contract(off)")
#define VESK_EXACT_FP_END
#else
#define VESK_EXACT_FP_BEGIN
#define VESK_EXACT_FP_END
#endif
