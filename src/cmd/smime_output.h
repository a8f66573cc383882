// The S/MIME output writer: the certificate as PEM text on standard output, or a PKCS#12 /
// PKCS#7 file, or a ZIP archive on disk; every file is replaced atomically. Single-threaded: it
// runs once, as the last step of the smime command.
#pragma once

#include <sys/types.h>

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

// A file written in full beside its destination and not yet visible under the destination's
// name. Destroying it before Commit removes it, so a failed run leaves the destination as it was.
class StagedFile {
 public:
  virtual ~StagedFile() = default;
  // Renames the staged file over the destination in one step.
  [[nodiscard]] virtual Result<void> Commit() = 0;
};

// The writer's one seam to the file system.
class OutputFiles {
 public:
  virtual ~OutputFiles() = default;
  // Writes `bytes` to a new file in the directory of `path` (missing directories are not
  // created). The file takes the permission bits of an existing regular file at `path`, else
  // `mode` less the umask. Errors name `path`: "open PATH: reason", "write PATH: reason".
  [[nodiscard]] virtual Result<std::unique_ptr<StagedFile>> Stage(const std::string& path,
                                                                  std::string_view bytes,
                                                                  mode_t mode) = 0;
};

// The real file system.
std::unique_ptr<OutputFiles> NewDiskOutputFiles();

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
// was given or dropped); for pkcs and zip it is written to "<path>.password" (mode 0600).
// Logs the outcome; returns the exit status (1 after the one ERROR line).
int handleSmimeOutput(const SmimeMaterial& material, const SmimeOutputOptions& options,
                      std::string_view generatedPassword, const SmimeOutputSeams& seams);

}  // namespace zavrin::cmd
