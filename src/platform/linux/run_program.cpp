/*
 * Starts a program with its standard input, and on request its standard output, joined to pipes.
 * RunProgram spawns it, closes its own copies of the program's pipe ends, then writes the input,
 * reads the output and collects the exit status, in that order. The pipe handles are owned
 * objects, so early returns close them too.
 */
#include "platform/linux/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_handle.h"
#include "platform/posix/helpers.h"

extern char** environ;

namespace varnholt::platform {

namespace {

struct Pipe {
  FileHandle read;
  FileHandle write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec keeps the program from inheriting a write end of its own input, which would hide
  // the end of that input from it. The dup2 copies lack the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) return PosixError("cannot make a pipe", errno);
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

// Writes all of input, then closes the pipe so that the program sees its end.
void Feed(FileHandle pipe, std::string_view input) {
  std::size_t written = 0;
  // A program that stopped reading says so by its exit status.
  static_cast<void>(WriteWhole(Fd(pipe), input, written));
}

void Drain(const FileHandle& pipe, std::string& output, std::size_t max_output) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(Fd(pipe), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // With max_output 5000, a first read of 4096 bytes is kept whole, 904 of a second, then none.
    // Reading goes on regardless, so the program doesn't block on a full pipe.
    std::size_t room = max_output - std::min(max_output, output.size());
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

}  // namespace

Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                              bool capture_output, std::size_t max_output) {
  if (argv.empty()) return Failure{"no program named"};
  Result<Pipe> in = MakePipe();
  if (!in) return in.failure();
  Result<Pipe> out = capture_output ? MakePipe() : Result<Pipe>(Pipe{});
  if (!out) return out.failure();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, Fd(in->read), STDIN_FILENO);
  if (capture_output) posix_spawn_file_actions_adddup2(&actions, Fd(out->write), STDOUT_FILENO);
  // The program gets the default dispositions, not the ones set for us.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike a handled one.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  // Returns the error number itself, not through errno.
  int spawned = ::posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return PosixError("cannot run " + argv[0], spawned);

  static_cast<void>(in->read.Close());
  // While we held this write end, Drain would never see the end of the output.
  static_cast<void>(out->write.Close());
  Feed(std::move(in->write), input);
  ProgramRun run;
  if (capture_output) Drain(out->read, run.output, max_output);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return PosixError("cannot wait for " + argv[0], errno);
  }
  // Exit status 3 gives 3; signal 9 gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace varnholt::platform
