#pragma once

// What a system call gave: its value, or the errno it failed with, taken at once. The result must
// be looked at; KM_TRY passes a failure on to the caller, and assigns the value when one is named:
//
//     KM_TRY(FileHandle file, calls.open(folder, name, O_RDONLY));
//     KM_TRY(calls.sync(file.get()));
//
// KM_TRY takes any result with ok() for which a failureOf() says what to return: here a system
// call's, in core/copy_result.h a run step's.

#include <utility>

namespace km {

struct SysError {
    int number = 0;
};

template <class T> class [[nodiscard]] SysResult {
public:
    SysResult(T value)
        : value_(std::move(value))
    {
    }
    SysResult(SysError error)
        : error_(error.number)
    {
    }
    bool ok() const { return error_ == 0; }
    explicit operator bool() const { return ok(); }
    // The errno of the failure; 0 when the call worked.
    int error() const { return error_; }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }

private:
    int error_ = 0;
    T value_ {};
};

template <> class [[nodiscard]] SysResult<void> {
public:
    SysResult() = default;
    SysResult(SysError error)
        : error_(error.number)
    {
    }
    bool ok() const { return error_ == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return error_; }

private:
    int error_ = 0;
};

template <class T> SysError failureOf(SysResult<T>&& result)
{
    return SysError { result.error() };
}

} // namespace km

#define KM_TRY_JOIN2(a, b) a##b
#define KM_TRY_JOIN(a, b) KM_TRY_JOIN2(a, b)
#define KM_TRY_CHECK(expr)                                                                         \
    do {                                                                                           \
        if (auto km_try_result = (expr); !km_try_result.ok())                                      \
            return ::km::failureOf(std::move(km_try_result));                                      \
    } while (false)
#define KM_TRY_ASSIGN(target, expr)                                                                \
    auto KM_TRY_JOIN(km_try_, __LINE__) = (expr);                                                  \
    if (!KM_TRY_JOIN(km_try_, __LINE__).ok())                                                      \
        return ::km::failureOf(std::move(KM_TRY_JOIN(km_try_, __LINE__)));                         \
    target = std::move(KM_TRY_JOIN(km_try_, __LINE__)).value()
#define KM_TRY_PICK(_1, _2, name, ...) name
#define KM_TRY(...) KM_TRY_PICK(__VA_ARGS__, KM_TRY_ASSIGN, KM_TRY_CHECK, unused)(__VA_ARGS__)
