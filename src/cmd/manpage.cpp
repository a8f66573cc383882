// The manual page. Options, their types, defaults and help texts come from the tree; the keys
// they are read under come from the option rows; the prose around them is here.
#include "cmd/manpage.h"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "config/config.h"

namespace zavrin::cmd {
namespace {

// Roff text: backslashes written as \e, hyphens as \- (so that they copy and search as the
// ASCII hyphen), and a line that would start with "." or "'" guarded with \&.
std::string roff(std::string_view text) {
  std::string out;
  // Starts true because the text may open an output line, as help texts do. Callers that append
  // the result in mid-line lose nothing: \& prints nothing and takes no width.
  bool lineStart = true;
  for (char c : text) {
    // The guard goes before the character, which the branches below still write, so ".p12" becomes
    // "\&.p12". Unguarded, roff would take the line as a request and the text would vanish from
    // the page.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // One pass over the input, so the backslashes added here are not escaped again: "a\b-c" gives
    // "a\eb\-c". Text that already holds roff markup must not go through this function, or its
    // font changes would print as plain characters.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// The placeholder printed after an option's name. It is empty for a switch, which takes no value,
// and optionEntry then leaves out the space and the italics as well.
std::string typeName(const cli::Option& o) {
  switch (o.type()) {
    case cli::OptionType::kBool: return "";
    case cli::OptionType::kInt: return "N";
    case cli::OptionType::kText: return "TEXT";
    case cli::OptionType::kList: return "LIST";
  }
  // Reached only by a value outside the four enumerators. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point here when a type is added.
  return "";
}

// Builds one .TP entry: the request, then one line that roff takes as the tag, then the body. The
// tag must stay on a single line, since whatever follows the line feed is set as the indented
// text. A list option "domains" without a shorthand gets the tag "\fB\-\-domains\fR \fILIST\fR".
std::string optionEntry(const cli::Option& o) {
  std::string out = ".TP\n";
  if (o.shorthand()) out += std::string("\\fB\\-") + o.shorthand() + "\\fR, ";
  out += "\\fB\\-\\-" + roff(o.name()) + "\\fR";
  if (std::string t = typeName(o); !t.empty()) out += " \\fI" + t + "\\fR";
  out += "\n" + roff(o.help());
  // Defaults that merely say "off", "zero" or "empty list" are left out as noise. The test is on
  // the text alone, whatever the option's type. The full stop comes after the parenthesis, so help
  // texts are expected to end without one.
  const std::string& def = o.defaultText();
  if (!def.empty() && def != "false" && def != "0" && def != "[]") out += " (default: " + roff(def) + ")";
  out += ".\n";
  // Three cases follow. A help text that mentions ZAVRIN_ gets at most the _FILE sentence; any
  // other option with a key gets the variable and the key, plus _FILE for a secret; a secret
  // without a key gets a variable derived from its name. An option with neither key nor secret
  // adds nothing.
  const std::string& key = o.configKey();
  if (!key.empty() && o.help().find("ZAVRIN_") != std::string::npos) {
    // The help text names the variable and the key already.
    if (o.secret()) out += "Or from the file named by \\fBZAVRIN_" + roff(AsciiUpper(key)) + "_FILE\\fR.\n";
  } else if (!key.empty()) {
    // The key is put in capitals before it is escaped, because capitals applied afterwards would
    // turn the escape \e into \E. A key requester_email reads as ZAVRIN_REQUESTER_EMAIL here and
    // unchanged as the configuration key.
    out += "Also read from \\fBZAVRIN_" + roff(AsciiUpper(key)) + "\\fR and the configuration key \\fB" +
           roff(key) + "\\fR";
    // Continues the sentence begun above, which is why the full stop is added separately below.
    if (o.secret()) out += "; or from the file named by \\fBZAVRIN_" + roff(AsciiUpper(key)) + "_FILE\\fR";
    out += ".\n";
  } else if (o.secret()) {
    // A secret without a key (validation's) may still come from a file named after the option.
    std::string env = "ZAVRIN_" + AsciiUpper(o.name());
    // Hyphens cannot stand in a shell variable's name, so "totp-seed" becomes ZAVRIN_TOTP_SEED.
    // This has to happen before roff(), which would put a backslash before each hyphen and leave
    // it there.
    for (char& c : env) c = c == '-' ? '_' : c;
    out += "Also read from the file named by \\fB" + roff(env) + "_FILE\\fR.\n";
  }
  return out;
}

// One hand-written paragraph for the COMMANDS section. The path is the command's full path in
// plain text with unescaped hyphens, while the text is finished roff that is copied as it stands.
struct CommandText {
  const char* path;
  const char* text;
};

// Rows are looked up by path, so their order here does not show on the page. A renamed command
// must be renamed here too: a row that matches no command is dropped silently, and the command
// falls back to its short help. Adjacent literals join without a gap, so each piece that continues
// needs its trailing space.
constexpr CommandText kDescriptions[] = {
    {"zavrin gen-cert",
     "Obtains a server certificate. It logs in as a requester and as a validator of the same "
     "organisation, submits the CSR (from \\fB\\-\\-csr\\fR or, with \\fB\\-\\-stdin\\fR, standard "
     "input), approves the review the request created and writes the issued chain as a PEM "
     "bundle to standard output, or with \\fB\\-\\-output\\-path\\fR to a file that only a complete "
     "new bundle replaces. With \\fB\\-\\-renew\\-days\\fR it asks the CA only when the certificate "
     "in that file lacks a domain or expires within that many days; \\fB\\-\\-deploy\\-hook\\fR runs "
     "a shell command after a new certificate was written. Without \\fB\\-\\-domains\\fR the "
     "domains are the CSR's DNS names, or its common name."},
    {"zavrin gen-cert smime",
     "Obtains an S/MIME certificate for one mail address, through an administrator's login or, "
     "with an API key, through the enterprise API. \\fB\\-\\-output\\-type pem\\fR writes PEM text "
     "to standard output; \\fBpkcs\\fR writes a .p12 (with a key) or .p7b file; \\fBzip\\fR writes "
     "the archive the CA sent."},
    {"zavrin config",
     "Shows every setting that \\fIcommand\\fR (given as the words after \\fBconfig\\fR, for example "
     "\\fBzavrin config gen\\-cert smime\\fR; without one, the global settings) would use, one per line "
     "as \\fB(\\fR\\fIorigin\\fR\\fB) \\fR\\fIname\\fR\\fB = \\fR\\fIvalue\\fR. The options after the "
     "command words are that command's own, taken as its run would take them "
     "(\\fBzavrin config gen\\-cert \\-\\-requester\\-email a@example.test\\fR). The origin is the "
     "option given, the environment variable, the \\fB_FILE\\fR variable of a secret, the configuration "
     "file's path or \\fBdefault\\fR. A password, TOTP seed or API key is shown as \\fB<hidden>\\fR "
     "when set, never its value nor its length. \\fB\\-\\-config\\fR names the configuration file to "
     "read instead of the search."},
    {"zavrin org-ids", "Lists, one per line, the organisation ids the API key may act for."},
    {"zavrin validation",
     "Pre-validates domains by DNS change: starts the validations at the CA, collects the codes "
     "from the CA's mails over IMAPS, publishes each as a TXT record through TSIG-signed dynamic "
     "updates to the servers named in the zones file (\\fB\\-\\-dns\\fR), waits for the CA to "
     "confirm each domain (up to 300 seconds) and withdraws the records."},
};

// Appends the command and then its subcommands, parents before children and siblings by name, so
// "gen-cert smime" directly follows "gen-cert". A builtin command is left out together with
// everything below it. The pointers belong to the tree and are valid only as long as it is.
void walk(const cli::Command& c, std::vector<const cli::Command*>& out) {
  out.push_back(&c);
  // A list of its own, so that sorting leaves the tree's order untouched.
  std::vector<const cli::Command*> subs;
  for (const auto& sub : c.commands()) {
    if (!sub->builtin()) subs.push_back(sub.get());
  }
  std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  for (const cli::Command* sub : subs) walk(*sub, out);
}

// Finished roff in a raw string, so backslashes are single and every line break is real: a line of
// prose must not begin with a dot or an apostrophe. It ends inside the ENVIRONMENT section, where
// ManPage adds the entries for the settings.
constexpr std::string_view kTail = R"(.SH CONFIGURATION
Every option of \fBgen\-cert\fR and \fBgen\-cert smime\fR can also come from an environment
variable or from a YAML configuration file: the command line wins over the environment, which
wins over the file. Only \fB\-q\fR and gen\-cert's \fB\-\-output\-path\fR, \fB\-\-renew\-days\fR
and \fB\-\-deploy\-hook\fR are read from the command line alone. The variable is \fBZAVRIN_\fR followed by the configuration key in capitals;
a variable set to the empty text counts as not set.
.PP
The file is named \fBcert\-generator\fR, with one of the extensions json, toml, yaml, yml,
properties, props, prop, hcl, tfvars, dotenv, env, ini, or none, and is searched in
\fI/etc/zavrin/\fR, \fI$HOME/zavrin/\fR, \fI/opt/zavrin/\fR and the working directory, in that
order; \fB\-\-config\fR \fIFILE\fR names it instead. Whatever its name it is read as YAML with the
keys at the top level, for example:
.PP
.nf
.RS
requester_email: alice@example.com
domains: [a.example, b.example]
.RE
.fi
.PP
Only regular files of at most 1 MiB are read.
.SH SECRETS
Options are visible to every user of the machine through \fBps\fR(1): prefer the environment,
the configuration file, or a file named by a \fB_FILE\fR variable. \fBZAVRIN_\fR\fIKEY\fR\fB_FILE\fR
names a file whose content, less one final line feed, is the value of \fIKEY\fR
(\fBZAVRIN_REQUESTER_PASSWORD_FILE\fR, \fBZAVRIN_API_KEY_FILE\fR, ...). For \fBvalidation\fR,
\fBZAVRIN_PASSWORD_FILE\fR, \fBZAVRIN_TOTP_SEED_FILE\fR and \fBZAVRIN_IMAP_PASSWORD_FILE\fR serve the
same way. A value given as an option is blanked in the process's argument list once it is read.
With \fB\-\-debug\fR every credential in the protocol trace is masked.
.SH ENVIRONMENT
.TP
\fBZAVRIN_\fR\fIKEY\fR
The value of configuration key \fIKEY\fR (see CONFIGURATION).
)";

// After the environment-only settings.
constexpr std::string_view kTailAfterSettings = R"(.TP
\fBZAVRIN_CERT_PATH\fR
Set for the \fBgen\-cert\fR \fB\-\-deploy\-hook\fR command: the absolute path of the new
certificate file. The hook's environment holds no \fBZAVRIN_\fR variable that names a password,
a TOTP seed or the API key.
.SH FILES
.TP
\fI/etc/zavrin/cert\-generator.yaml\fR, \fI$HOME/zavrin/\fR..., \fI/opt/zavrin/\fR..., \fI./\fR...
The configuration file, first found wins.
.TP
\fBgen\-cert\fR \fB\-\-output\-path\fR
The PEM bundle, written beside the file and renamed over it once complete: a new file gets mode
0644, an existing one keeps its mode and owner, and a failed run leaves it as it was.
.TP
\fBsmime\fR output files
\fB\-\-output\-type pkcs\fR writes \fIsmime.p12\fR (mode 0600) or \fIsmime.p7b\fR (mode 0644);
\fBzip\fR writes \fIsmime.zip\fR (mode 0600); \fB\-\-output\-path\fR names the file instead. A
generated pickup password is written beside it to \fIPATH\fR\fB.password\fR (mode 0600). A
regular file is written beside itself and renamed over the old one once complete, keeping its mode
and owner, so a failed run leaves it as it was; a symlink is followed to its target, and a FIFO, a
device, a file with several hard links or a file in a folder that cannot be written is written in
place.
.SH EXIT STATUS
.TP
.B 0
The command finished, or help or the version was shown.
.TP
.B 1
Any failure: a bad command line (the message starts with "Error: "), an unknown \fB\-e\fR name, a
configuration file that cannot be read, a failed step (one ERROR log line says which), or a
deploy hook that failed (the new certificate stays written). \fBvalidation\fR also ends with
1 when a domain was not confirmed in time.
.TP
.BR 130 ", " 143
\fBvalidation\fR stopped by SIGINT or SIGTERM after withdrawing the TXT records it had published;
any command stopped by one of these signals elsewhere ends with them too (128 + the signal), its
half-written files removed.
.SH EXAMPLES
Obtain a server certificate for the names of a CSR:
.PP
.nf
.RS
zavrin gen\-cert \-\-stdin \-\-output\-path bundle.pem < request.csr
.RE
.fi
.PP
Keep a certificate renewed from a daily cron job: a new one only within 30 days of its expiry,
the web server reloaded after each, nothing written unless something went wrong. Never
redirect standard output onto the live file: the shell empties it before the run starts.
.PP
.nf
.RS
17 3 * * * zavrin \-q gen\-cert \-\-stdin \-\-output\-path /etc/ssl/example.pem \e
    \-\-renew\-days 30 \-\-deploy\-hook 'systemctl reload nginx' < /etc/ssl/example.csr
.RE
.fi
.PP
Obtain an S/MIME certificate as PKCS#12 with an API key kept in a file:
.PP
.nf
.RS
ZAVRIN_API_KEY_FILE=/run/secrets/ca\-key zavrin gen\-cert smime \e
    \-\-email alice@example.com \-\-output\-type pkcs \-\-output\-path alice.p12
.RE
.fi
.PP
List the organisation ids of an API key:
.PP
.nf
.RS
ZAVRIN_API_KEY_FILE=/run/secrets/ca\-key zavrin org\-ids
.RE
.fi
.SH SEE ALSO
\fBopenssl\fR(1), \fBnsupdate\fR(1)
)";

}  // namespace

// Puts the page together from top to bottom. The order of the appends is the order of the
// sections, and each piece ends with a line feed so that the next request starts a line.
std::string ManPage(const cli::Command& root) {
  std::string out;
  // The empty third argument holds the date's place. Without it the version would move into the
  // date's position and "User Commands" into the version's.
  out += ".TH ZAVRIN 1 \"\" \"zavrin " + roff(root.version()) + "\" \"User Commands\"\n";
  out += ".SH NAME\nzavrin \\- drive a certificate authority's web API from scripts\n";
  out += ".SH SYNOPSIS\n";
  std::vector<const cli::Command*> all;
  // Walked once and used twice, so the synopsis and the COMMANDS section list commands in the same
  // order.
  walk(root, all);
  for (const cli::Command* c : all) {
    // A command that cannot run by itself is missing from the synopsis but still gets its part
    // under COMMANDS. The .RI request joins its arguments in alternating fonts, giving "[options]"
    // with the word in italics, and .br keeps the next command on a line of its own.
    if (c->Runnable()) out += ".B " + roff(c->Path()) + "\n.RI [ options ]\n.br\n";
  }
  // These forms are written by hand because walk() skips builtin commands.
  out += ".B zavrin help\n.RI [ command ]\n.br\n.B zavrin completion\n.BR bash | zsh | fish\n.br\n";
  out += ".B zavrin \\-\\-version\n";
  out += ".SH DESCRIPTION\n"
         "\\fBzavrin\\fR obtains server and S/MIME certificates, lists organisation ids and "
         "pre-validates domains through a certificate authority's web API, with no browser and no "
         "person in the loop. Standard output carries only results; every log line goes to "
         "standard error.\n";
  out += ".SH GLOBAL OPTIONS\nThese apply to every command.\n";
  for (const cli::Option* o : root.Options()) {
    if (o->name() == "help" || o->name() == "version") continue;
    out += optionEntry(*o);
  }
  out += ".SH COMMANDS\n";
  for (const cli::Command* c : all) {
    // The root's options have been printed under GLOBAL OPTIONS already.
    if (c == &root) continue;
    out += ".SS " + roff(c->Path()) + "\n";
    // A command with a paragraph of its own here is described by it alone; its one-line help
    // says the same in fewer words.
    bool described = false;
    for (const CommandText& d : kDescriptions) {
      // The whole path must match, so the row for "zavrin gen-cert" does not also describe "zavrin
      // gen-cert smime". The loop runs on after a match: two rows with one path would both be
      // printed.
      if (c->Path() != d.path) continue;
      out += std::string(d.text) + "\n";
      described = true;
    }
    if (!described && !c->shortHelp().empty()) out += ".PP\n" + roff(c->shortHelp()) + ".\n";
    // The .PP sets this line apart from the description above it. Two required options "a" and "b"
    // read "Required: --a, --b.", with the comma added before every name but the first.
    if (!c->required().empty()) {
      std::string names;
      for (const std::string& r : c->required()) names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + roff(r) + "\\fR");
      out += ".PP\nRequired: " + names + ".\n";
    }
    for (const cli::Option* o : c->Options()) {
      // Leaves out what the command shares with the root. The comparison is by address, not by
      // name: an option of the command's own that has a root option's name is a different object
      // and is still listed.
      if (o->name() == "help" || root.FindOption(o->name()) == o) continue;
      out += optionEntry(*o);
    }
  }
  // The three appends from here on belong together. The settings continue the ENVIRONMENT list
  // that kTail leaves open, and kTailAfterSettings starts with one more .TP entry of that list
  // before it opens FILES.
  out += kTail;
  for (const config::EnvironmentSetting& setting : config::EnvironmentSettings()) {
    // Unlike an option's help, the meaning gets no full stop added, so the row must bring its own
    // for the "Default:" sentence to follow properly.
    out += ".TP\n\\fB" + roff(setting.name) + "\\fR\n" + roff(setting.meaning);
    if (!setting.defaultText.empty()) out += " Default: " + roff(setting.defaultText) + ".";
    out += "\n";
  }
  out += kTailAfterSettings;
  return out;
}

// Uses the rows in the order ManPage does, but copies their text without roff escapes, since
// Markdown would show those. A meaning or default must therefore hold no line break and no bare
// "|", which would end the row or the cell early.
std::string SettingsTable() {
  std::string out = "| variable | meaning |\n|---|---|\n";
  for (const config::EnvironmentSetting& setting : config::EnvironmentSettings()) {
    out += "| `" + std::string(setting.name) + "` | " + std::string(setting.meaning);
    // A setting X with meaning "M." and default 5 gives "| `X` | M. Default: 5. |"; without a
    // default the cell ends after the meaning.
    if (!setting.defaultText.empty()) out += " Default: " + std::string(setting.defaultText) + ".";
    out += " |\n";
  }
  return out;
}

}  // namespace zavrin::cmd
