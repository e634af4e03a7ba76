// The boundary between C++ and the interpreter: no C++ exception crosses it.
// Every function the interpreter calls (method tables, getters and setters,
// type slots, capsule entry points) is registered as guarded<fn>, which
// turns an escaping exception into a Python one and returns the slot's
// failure value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

namespace vesk {

// Sets the Python exception for the C++ exception being handled. A Python
// exception already pending becomes the new one's context.
inline void set_error_from_cxx() noexcept {
  PyObject* prior = PyErr_GetRaisedException();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    // A size beyond what a container can hold: the request was too large.
    PyErr_Format(PyExc_OverflowError, "size too large: %s", e.what());
  } catch (const std::overflow_error& e) {
    PyErr_Format(PyExc_OverflowError, "%s", e.what());
  } catch (const std::out_of_range& e) {
    PyErr_Format(PyExc_ValueError, "value out of range: %s", e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_Format(PyExc_ValueError, "%s", e.what());
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "unexpected C++ exception %s: %s", typeid(e).name(),
                 e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception of unknown type");
  }
  if (prior != nullptr) {
    PyObject* now = PyErr_GetRaisedException();
    PyException_SetContext(now, prior);  // steals prior
    PyErr_SetRaisedException(now);
  }
}

// The value a slot of return type R returns to report a failure.
template <typename R>
constexpr R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    static_assert(std::is_integral_v<R> && std::is_signed_v<R>, "no failure value");
    return R(-1);
  }
}

namespace detail {
template <auto fn, typename Sig>
struct Guard;

template <auto fn, typename R, typename... A>
struct Guard<fn, R (*)(A...)> {
  static R call(A... args) noexcept {
    try {
      return fn(args...);
    } catch (...) {
      set_error_from_cxx();
      if constexpr (std::is_void_v<R>) {
        // A deallocator or other void slot has nobody to report to.
        PyErr_WriteUnraisable(nullptr);
      } else {
        return failure_value<R>();
      }
    }
  }
};

template <typename F>
inline constexpr bool is_noexcept = false;
template <typename R, typename... A>
inline constexpr bool is_noexcept<R (*)(A...) noexcept> = true;

template <auto fn>
constexpr auto guard_of() noexcept {
  if constexpr (is_noexcept<decltype(fn)>)
    return fn;  // cannot throw: registered as it is (a deallocator's trashcan compares it)
  else
    return &Guard<fn, decltype(fn)>::call;
}
}  // namespace detail

// fn with C++ exceptions stopped at the boundary; same signature.
template <auto fn>
inline constexpr auto guarded = detail::guard_of<fn>();

}  // namespace vesk
