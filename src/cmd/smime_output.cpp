// The S/MIME output writer: picks the material for the output type, names the file, and writes
// it (and the generated pickup password beside it) through the OutputFiles seam.
#include "cmd/smime_output.h"

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/strings.h"
#include "log/log.h"

namespace zavrin::cmd {
namespace {

// Files that can hold a private key are readable by their owner alone.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPublicMode = 0644;

// The file write of the pkcs and zip types. The output and the password file are both made
// ready before either changes its destination, so a failure there leaves both as they were;
// the lock keeps another run on the same path from pairing its file with this run's password.
// Without a generated password, a password file of an earlier run is removed: it would not
// open the new file. `failure` is the ERROR message of the output file, `success` its INFO
// message.
int writeOutputFile(const SmimeOutputSeams& seams, const std::string& path, std::string_view bytes,
                    mode_t mode, std::string_view failure, std::string_view success,
                    std::string_view generatedPassword) {
  auto lock = seams.files.Lock(path);
  if (!lock) {
    log::Error(failure, {{"path", path}, {"error", lock.error()}});
    return 1;
  }
  auto output = seams.files.Stage(path, bytes, mode);
  if (!output) {
    log::Error(failure, {{"path", path}, {"error", output.error()}});
    return 1;
  }
  const std::string passwordPath = path + ".password";
  std::unique_ptr<StagedFile> password;
  if (!generatedPassword.empty()) {
    auto staged = seams.files.Stage(passwordPath, std::string(generatedPassword) + "\n", kPrivateMode);
    if (!staged) {
      log::Error("failed to write pickup password file", {{"path", passwordPath}, {"error", staged.error()}});
      return 1;
    }
    password = std::move(*staged);
  }
  if (auto done = (*output)->Commit(); !done) {
    log::Error(failure, {{"path", path}, {"error", done.error()}});
    return 1;
  }
  if (password) {
    if (auto done = password->Commit(); !done) {
      log::Error("failed to write pickup password file", {{"path", passwordPath}, {"error", done.error()}});
      return 1;
    }
  } else if (auto removed = seams.files.Remove(passwordPath); !removed) {
    log::Error("failed to remove stale pickup password file", {{"path", passwordPath}, {"error", removed.error()}});
    return 1;
  }
  lock->reset();
  log::Info(success, {{"path", path}});
  if (password) log::Info("Wrote pickup password file", {{"path", passwordPath}});
  if (auto printed = seams.writeStdout(path + "\n"); !printed) {
    log::Error("failed to write output path", {{"error", printed.error()}});
    return 1;
  }
  return 0;
}

// Logs the ERROR line of a failed resolvePKCSData.
int pkcsFailure(const Error& e) {
  if (e.cause()) {
    log::Error(e.message(), {{"error", *e.cause()}});
  } else {
    log::Error(e.message());
  }
  return 1;
}

int writePem(const SmimeMaterial& m, const SmimeOutputSeams& seams) {
  for (const std::string* text : {&m.certificate, &m.privateKey}) {
    if (text->empty()) continue;
    if (auto written = seams.writeStdout(*text); !written) {
      log::Error("failed to write certificate", {{"error", written.error()}});
      return 1;
    }
  }
  return 0;
}

int writeZip(const SmimeMaterial& m, const std::string& path, std::string_view generatedPassword,
             const SmimeOutputSeams& seams) {
  std::string archive = m.zipBytes;
  if (!archive.empty()) {
    // An answer that is no archive (a sign-in page, say) is not saved under an archive's name.
    if (auto checked = CheckZipArchive(archive); !checked) {
      const std::string reason = "the answer is not a zip archive: " + checked.error().message();
      log::Error("failed to write zip", {{"path", path}, {"error", reason}});
      return 1;
    }
  } else {
    auto pkcs = resolvePKCSData(m.pkcsBytes, m.pkcsExtension, m.pkcs12, m.pkcs7);
    if (!pkcs) return pkcsFailure(pkcs.error());
    auto built = seams.buildZip("smime" + pkcs->extension, pkcs->bytes);
    if (!built) {
      const ZipStage* stage = built.error().Find<ZipStage>();
      const char* message = "failed to finalise zip";
      if (stage && *stage == ZipStage::kCreateEntry) message = "failed to create zip entry";
      if (stage && *stage == ZipStage::kWriteEntry) message = "failed to write zip entry";
      log::Error(message, {{"error", built.error()}});
      return 1;
    }
    archive = std::move(*built);
  }
  return writeOutputFile(seams, path, archive, kPrivateMode, "failed to write zip", "Wrote S/MIME ZIP",
                         generatedPassword);
}

int writePKCS(const SmimeMaterial& m, std::string_view outputPath, std::string_view generatedPassword,
              const SmimeOutputSeams& seams) {
  auto pkcs = resolvePKCSData(m.pkcsBytes, m.pkcsExtension, m.pkcs12, m.pkcs7);
  if (!pkcs) return pkcsFailure(pkcs.error());
  const std::string path = outputPath.empty() ? "smime" + pkcs->extension : std::string(outputPath);
  // A PKCS#7 bundle holds certificates only; anything else may carry the key.
  const mode_t mode = pkcs->extension == ".p7b" ? kPublicMode : kPrivateMode;
  return writeOutputFile(seams, path, pkcs->bytes, mode, "failed to write PKCS file", "Wrote PKCS file",
                         generatedPassword);
}

}  // namespace

std::string SmimeOutputType(std::string_view optionValue) {
  return AsciiLower(TrimSpace(optionValue));
}

Result<PKCSData> resolvePKCSData(std::string_view pkcsBytes, std::string_view extension,
                                 std::string_view pkcs12, std::string_view pkcs7) {
  if (!pkcsBytes.empty()) return PKCSData{std::string(pkcsBytes), std::string(extension)};
  if (!pkcs12.empty()) {
    auto decoded = DecodeStdBase64(pkcs12);
    if (!decoded) return Error("failed to decode pkcs12 data", std::move(decoded).error());
    return PKCSData{std::move(*decoded), ".p12"};
  }
  if (!pkcs7.empty()) return PKCSData{std::string(pkcs7), ".p7b"};
  return Error("no PKCS data available for output");
}

int handleSmimeOutput(const SmimeMaterial& material, const SmimeOutputOptions& options,
                      std::string_view generatedPassword, const SmimeOutputSeams& seams) {
  const std::string type = SmimeOutputType(options.outputType);
  const std::string_view path = TrimSpace(options.outputPath);
  if (type == "pem") return writePem(material, seams);
  if (type == "zip") {
    return writeZip(material, path.empty() ? "smime.zip" : std::string(path), generatedPassword, seams);
  }
  if (type == "pkcs") return writePKCS(material, path, generatedPassword, seams);
  log::Error("invalid output type; use pem, pkcs, or zip", {{"output-type", options.outputType}});
  return 1;
}

}  // namespace zavrin::cmd
