#pragma once
// The chained error of command-level code: a top message and an ordered list of causes,
// outermost first. Lower layers return their own small error types; a step wraps one with
// a context message, which becomes the new top while the old top becomes the first cause.

#include <concepts>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace velmora::base {

// An error type with display text; it may expose its own causes (outermost first).
template <class E>
concept Displayable = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasCauses = requires(const E& e) {
    { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // From a lower-layer error: its display text, then its own causes if it has any.
    template <Displayable E>
    static Error from(const E& e) {
        if constexpr (HasCauses<E>) return Error(std::string(e.display()), e.causes());
        else return Error(std::string(e.display()));
    }

    // Wraps this error under a context message.
    Error context(std::string message) &&;
    template <Displayable E>
    static Error wrap(std::string message, const E& cause) {
        return from(cause).context(std::move(message));
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    std::string display() const { return message_; }

    // The printed form: the message; with causes an empty line, "Caused by:" and one line
    // per cause (one cause: indented four spaces; several: numbered from 0 in five columns,
    // then ": "); continuation lines of a multi-line cause line up under its text.
    std::string chained() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace velmora::base
