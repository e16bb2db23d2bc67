#pragma once
// Processes of this machine: a snapshot of the process table (name, pid, real uid), signals,
// and children started from an argv. A child never sees a shell splice its arguments, gets
// default signal dispositions with nothing blocked, and inherits no descriptor beyond the
// three standard ones it is given.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;     // the real uid
    std::string name;  // the kernel's short name (at most 15 bytes on Linux)
};

// Every process the table lists, in the order the OS lists them. Processes that end while
// the table is read are skipped.
std::vector<ProcessEntry> list_processes(const std::string& proc_root = "/proc");

// kill(pid, signal); the errno on failure.
std::expected<void, int> send_signal(pid_t pid, int signal);

struct SpawnOptions {
    // Look argv[0] up on PATH when it holds no '/'.
    bool search_path = false;
    // Start the child in a session of its own, out of our process group.
    bool new_session = false;
    // Standard input and output: inherited, or /dev/null.
    bool null_stdin = false;
    bool null_stdout = false;
    // Standard error: inherited, /dev/null, or captured (read by wait_child).
    enum class Stderr { Inherit, Null, Capture } stderr_mode = Stderr::Inherit;
};

struct Child {
    pid_t pid = -1;
    int stderr_fd = -1;  // the read end when captured, else -1
};

// Starts argv[0] with `argv`; the errno when it cannot be started.
std::expected<Child, int> spawn_child(const std::vector<std::string>& argv,
                                      const SpawnOptions& options);

struct ChildExit {
    int wait_status = 0;      // as waitpid reports it
    std::string stderr_text;  // what the child wrote, when captured
};

// Waits for the child (reading its captured standard error first); the errno on failure.
std::expected<ChildExit, int> wait_child(Child child);

// The platform's text for a wait status: "exit status: N", "signal: N", ...
std::string describe_wait_status(int wait_status);

}  // namespace velmora::platform
