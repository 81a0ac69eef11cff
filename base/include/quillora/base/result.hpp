#pragma once

// Failures as values: every fallible operation returns a Result, which holds either its value or
// an error. `Error` is the general error: a message plus the phrases of the steps that failed,
// printed outermost first ("open podcast database: unable to open database file"). Closed error
// families (enums with fixed texts) use Result<T, Family> instead.

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillora::base {

class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> text, Args&&... args) {
        return Error(fmt::format(text, std::forward<Args>(args)...));
    }

    // Adds the phrase of the step that failed; later phrases print first.
    Error& context(std::string phrase) & {
        contexts_.push_back(std::move(phrase));
        return *this;
    }
    Error&& context(std::string phrase) && { return std::move(context(std::move(phrase))); }

    // The operating system's condition behind the failure where the step that met it knows one
    // (a full disk), for callers that tell it in words of its own; context phrases keep it.
    Error& with_os_error(std::error_code code) & {
        os_error_ = code;
        return *this;
    }
    Error&& with_os_error(std::error_code code) && { return std::move(with_os_error(code)); }
    const std::error_code& os_error() const { return os_error_; }

    const std::string& message() const { return message_; }
    // Context phrases in the order they were added (innermost first).
    const std::vector<std::string>& contexts() const { return contexts_; }

    // The phrases joined by ": ", outermost first, ending with the message.
    std::string to_string() const;

    bool operator==(const Error&) const = default;

  private:
    std::string message_;
    std::vector<std::string> contexts_;
    std::error_code os_error_;
};

// Marks the success of a Result<void>.
struct Ok {};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    template <typename U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, E>)Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return checked_error(); }
    E& error() & { return checked_error(); }
    E&& error() && { return std::move(checked_error()); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Adds a context phrase to the error, if there is one.
    Result&& context(std::string phrase) && requires std::is_same_v<E, Error> {
        if (!has_value()) std::get<1>(state_).context(std::move(phrase));
        return std::move(*this);
    }

  private:
    T& checked_value() {
        assert(has_value());
        return std::get<0>(state_);
    }
    E& checked_error() {
        assert(!has_value());
        return std::get<1>(state_);
    }
    const E& checked_error() const { return const_cast<Result*>(this)->checked_error(); }

    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(Ok) {}
    Result(E error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    const E& error() const& {
        assert(!has_value());
        return *error_;
    }
    E& error() & {
        assert(!has_value());
        return *error_;
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*error_);
    }

    Result&& context(std::string phrase) && requires std::is_same_v<E, Error> {
        if (error_) error_->context(std::move(phrase));
        return std::move(*this);
    }

  private:
    std::optional<E> error_;
};

// The result of an operation that returns nothing but may fail.
using Status = Result<void>;

}  // namespace quillora::base

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function, otherwise
// binds the value to `decl`:  QUILLORA_TRY(auto rows, store.episodes());
#define QUILLORA_TRY_CAT2(a, b) a##b
#define QUILLORA_TRY_CAT(a, b) QUILLORA_TRY_CAT2(a, b)
#define QUILLORA_TRY(decl, expr) \
    QUILLORA_TRY_IMPL(decl, expr, QUILLORA_TRY_CAT(try_result_, __LINE__))
#define QUILLORA_TRY_IMPL(decl, expr, tmp)               \
    auto tmp = (expr);                                   \
    if (!tmp.has_value()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()

// Evaluates `expr` (a Result of any type) and returns its error from the enclosing function.
#define QUILLORA_CHECK(expr) QUILLORA_CHECK_IMPL(expr, QUILLORA_TRY_CAT(check_result_, __LINE__))
#define QUILLORA_CHECK_IMPL(expr, tmp)                       \
    do {                                                     \
        auto tmp = (expr);                                   \
        if (!tmp.has_value()) return std::move(tmp).error(); \
    } while (false)

template <>
struct fmt::formatter<quillora::base::Error> : fmt::formatter<std::string> {
    auto format(const quillora::base::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.to_string(), ctx);
    }
};
