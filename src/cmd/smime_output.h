// The S/MIME output writer: the certificate as PEM text on standard output, or a PKCS#12 /
// PKCS#7 file, or a ZIP archive on disk, each file written the way its path needs. Single-
// threaded: it runs once, as the last step of the smime command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cmd/smime.h"

namespace zavrin::cmd {

// What the two modes deliver; each member may be empty.
struct SmimeMaterial {
  std::string certificate{};    // PEM certificate text
  std::string privateKey{};     // PEM private key (API-key mode, taken from a PKCS#12 member)
  std::string pkcs7{};          // PKCS#7 text (session mode), written as it stands
  std::string pkcs12{};         // PKCS#12 as Base64 text (session mode)
  std::string pkcsBytes{};      // a PKCS file taken from the CA's archive (API-key mode)
  std::string pkcsExtension{};  // ".p12" or ".p7b", the kind of pkcsBytes
  std::string zipBytes{};       // the CA's whole archive (API-key mode)
};

// An output file made ready by OutputFiles::Stage and not yet visible under its destination's
// name. Destroying it before Commit leaves the destination as it was.
class StagedFile {
 public:
  virtual ~StagedFile() = default;
  // Makes the file visible: a staged copy is renamed over the destination in one step; a
  // destination written in place is truncated and written now. Errors name the path:
  // "rename PATH: reason", "write PATH: reason".
  [[nodiscard]] virtual Result<void> Commit() = 0;
};

// Held while one run writes an output file and the files beside it; released when destroyed.
class OutputLock {
 public:
  virtual ~OutputLock() = default;
};

// The writer's one seam to the file system. How a destination is written depends on what is
// there:
// - nothing: a new file is staged in the destination's directory under a short hidden name
//   (".zavrin.XXXXXX") with `mode` less the umask, then renamed into place;
// - a regular file with one link: staged and renamed the same way; the new file takes the old
//   one's permission bits, owner and group. When the directory cannot be written or the owner
//   cannot be kept (another user's file, for anyone but root), it is written in place;
// - a symlink: followed, and its target written by these same rules; the link stays a link.
//   A link that ends in /proc (/dev/stdout, /dev/fd/N) names an open file: written in place;
// - a FIFO, a device or a file with several hard links: written in place (opened for writing
//   without being created, truncated at Commit). A FIFO that no process opens for reading
//   within a bounded wait fails.
// Missing directories are never created.
class OutputFiles {
 public:
  virtual ~OutputFiles() = default;
  // Takes the lock that keeps runs writing beside `path` apart, waiting a bounded time for it.
  // Errors: "open PATH: reason" when the directory cannot be opened, "lock PATH: reason".
  [[nodiscard]] virtual Result<std::unique_ptr<OutputLock>> Lock(const std::string& path) = 0;
  // Prepares `bytes` for `path` as the rules above say; nothing at `path` changes before
  // Commit. Errors name `path`: "open PATH: reason", "write PATH: reason", "chmod PATH: reason".
  [[nodiscard]] virtual Result<std::unique_ptr<StagedFile>> Stage(const std::string& path,
                                                                  std::string_view bytes,
                                                                  mode_t mode) = 0;
  // Removes the file at `path` if there is one (a symlink itself, not its target); "remove
  // PATH: reason" on failure.
  [[nodiscard]] virtual Result<void> Remove(const std::string& path) = 0;
};

// The bounded waits of the real file system.
struct DiskWaits {
  std::chrono::milliseconds fifoReader{std::chrono::seconds(60)};  // for a FIFO's reader to open it
  std::chrono::milliseconds stall{std::chrono::seconds(300)};      // a FIFO or device taking no byte
  std::chrono::milliseconds lock{std::chrono::seconds(120)};       // for another run's lock
};

// The real file system.
std::unique_ptr<OutputFiles> NewDiskOutputFiles(const DiskWaits& waits = {});

// Checks that `bytes` open as a ZIP archive (libzip, with its consistency checks); the error is
// libzip's reason.
[[nodiscard]] Result<void> CheckZipArchive(std::string_view bytes);

// Writes all of `text` to standard output; "write /dev/stdout: reason" on failure.
[[nodiscard]] Result<void> WriteStandardOutput(std::string_view text);

// Where building the one-entry archive failed; the detail of BuildSingleEntryZip's errors.
enum class ZipStage { kCreateEntry, kWriteEntry, kFinalise };

// A ZIP archive, built in memory, holding one entry `name` with `bytes`: Deflate at the default
// level, DOS date and time zero, no comment, no extra fields, no file attributes. Errors carry
// the ZipStage at which libzip failed.
[[nodiscard]] Result<std::string> BuildSingleEntryZip(std::string_view name, std::string_view bytes);

// The PKCS bytes to write and their extension.
struct PKCSData {
  std::string bytes;
  std::string extension;
};

// Chooses the PKCS material, in this order: the archive's PKCS bytes with their extension; the
// PKCS#12 text decoded from Base64 (".p12"); the PKCS#7 text as it stands (".p7b"). Fails with
// "failed to decode pkcs12 data" (the decoder's error as cause) or "no PKCS data available for
// output"; the message is the ERROR line to log.
[[nodiscard]] Result<PKCSData> resolvePKCSData(std::string_view pkcsBytes, std::string_view extension,
                                               std::string_view pkcs12, std::string_view pkcs7);


// The output type as the writer compares it: `optionValue` trimmed, its ASCII letters lowered.
std::string SmimeOutputType(std::string_view optionValue);

// The side effects of the writer.
struct SmimeOutputSeams {
  OutputFiles& files;
  std::function<Result<void>(std::string_view)> writeStdout = WriteStandardOutput;
  std::function<Result<std::string>(std::string_view, std::string_view)> buildZip = BuildSingleEntryZip;
};

// Writes `material` as `options` ask: pem to standard output; pkcs and zip to a file whose path
// is then printed. `generatedPassword` is the pickup password the run generated (empty when it
// was given or dropped); for pkcs and zip it is written to "<path>.password" (mode 0600), and a
// "<path>.password" left by an earlier run is removed when this run has none. The CA's archive
// is written for zip only when it opens as a ZIP archive. The file and its password file are
// written under the seam's lock. Logs the outcome; returns the exit status (1 after the one
// ERROR line).
int handleSmimeOutput(const SmimeMaterial& material, const SmimeOutputOptions& options,
                      std::string_view generatedPassword, const SmimeOutputSeams& seams);

}  // namespace zavrin::cmd
