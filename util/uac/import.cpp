/*
 * Carries an install link from the command line to a profile on disk. protocolAction cleans and
 * parses the link, asks the user and calls installConfig, which checks the name, asks again before
 * replacing a profile, downloads, checks the body and writes. Installed carries back whether the
 * user declined or what failed, and protocolAction turns that into a message and an Outcome. The
 * full URL goes to the download and the profile's header line, while the questions show its
 * redacted form.
 */
#include "util/uac/import.hpp"

#include <chrono>

#include "core/common/format/format.hpp"
#include "log/log.hpp"
#include "profile/http_client.hpp"
#include "profile/name.hpp"
#include "profile/write.hpp"
#include "util/file/file.hpp"
#include "util/http/redact.hpp"
#include "util/uac/clean.hpp"
#include "util/uac/messagebox.hpp"
#include "util/uac/tr.hpp"

namespace tray::util::uac {

using core::common::format::Sprintf;

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(10);

// reported is true when the user has already seen the message, so that protocolAction does not
// show a second one.
Installed failed(core::Error e, bool reported = false) { return {false, reported, std::move(e)}; }

// The localised reason of a failed download, chosen by the reply's status.
std::string downloadFailure(long status) {
  if (status == 500 || status == 503) {
    return Tr("Can't access subscription link!", "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.TIMEOUT");
  }
  if (status == 404) {
    return Tr("Please check that the subscription link is correct and has not expired!",
              "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.CODE_FAIL");
  }
  // Also reached with -1, which installConfig passes when no reply came at all.
  return Tr("Download failed!", "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.DOWNLOAD_FAIL");
}

}  // namespace

Installed installConfig(const VorlaProtocol& p) {
  const std::string shownUrl = util::http::RedactURL(p.Url);
  // The name and the existing file are dealt with before the download, so a refused name or a
  // declined overwrite sends no request.
  auto path = profile::ProfilePath(p.Name);
  if (!path) return failed(path.error());
  auto exists = file::IsExists(*path);
  if (!exists) return failed(exists.error());
  if (*exists) {
    tray::log::Infoln("[protocol] config is exists: %s", p.Name);
    bool ok = MessageBox(
        {Tr("Super Privilege", "UAC.MESSAGEBOX.TITLE"),
         Tr("A profile named \"{{.Name}}\" already exists. Do you want to replace it with the one from {{.Url}}?",
            "UAC.MESSAGEBOX.PROTOCOL.INSTALL_CONFIG.OVERWRITE.MESSAGE", {{"Name", p.Name}, {"Url", shownUrl}}),
         BoxIcon::kQuestion, true});
    if (!ok) {
      tray::log::Infoln("[protocol] user skipped overwrite");
      // Error stays unset: declining is not a failure, and the caller tells the two apart.
      return {.Declined = true};
    }
  }

  auto reply = profile::Get({.Url = p.Url, .UserAgent = "vorla", .Timeout = kDownloadLimit});
  // Only 200 counts as success; other replies, even other 2xx ones, end here.
  if (!reply || reply->Status != 200) {
    long status = reply ? reply->Status : -1;
    // The body is the server's and may hold secrets: only its size is logged.
    tray::log::Warnln("[protocol] AddConfig Do error: %v, request url: %s, response: [%d] %s",
                      reply ? std::string("none") : reply.error().Message(), shownUrl, status,
                      reply ? Sprintf("%d bytes", reply->Body.size()) : std::string());
    // The user gets the localised reason; the technical one is in the log line above.
    return failed(core::Error(downloadFailure(status)));
  }
  // A plain text search, not a YAML parse: the word anywhere in the body is enough. It runs before
  // the write, so a rejected body leaves an existing profile untouched.
  if (reply->Body.find("proxy-groups") == std::string::npos) {
    std::string text = Tr("This is not a Vorla configuration; adding it failed!",
                          "MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.NOT_VORLA");
    MessageBox({Tr("Tips", "MESSAGEBOX.TITLE.TIPS"), text, BoxIcon::kError, false});
    return failed(core::Error(Sprintf("[protocol] %s", text)), true);
  }
  // An imported profile carries the header line alone, without the empty line after it.
  if (auto st = profile::WriteProfile(*path, Sprintf("# Vorla.Tiko : %s\n", p.Url) + reply->Body); !st) {
    return failed(st.error());
  }
  // Neither Declined nor Error set means the profile was written.
  return {};
}

Outcome protocolAction(const Arg& arg, std::span<const std::string>) {
  // Only the text after "=" is read; a link given as a separate word ends in the "not found"
  // message below.
  auto checked = checkProtocol(CleanValue(arg.EqualValue));
  if (!checked) {
    alert(false, checked.error().Message());
    return Outcome::kFailed;
  }
  // An empty value, for one, parses without error but with Found false, so it needs its own
  // message.
  if (!checked->Found) {
    alert(false, "not found any valid info of protocol vorla://");
    return Outcome::kFailed;
  }
  // p refers into checked, which stays alive until the function returns.
  const VorlaProtocol& p = checked->Protocol;
  tray::log::Infoln("[protocol] into protocol: %v", p.String());
  bool ok = MessageBox({Tr("Tips", "MESSAGEBOX.TITLE.TIPS"),
                        Tr("Do you want to import the profile \"{{.Name}}\" from {{.Url}}?",
                           "UAC.MESSAGEBOX.PROTOCOL.INSTALL_CONFIG.CONFIRM.MESSAGE",
                           {{"Name", p.Name}, {"Url", util::http::RedactURL(p.Url)}}),
                        BoxIcon::kQuestion, true});
  // A refusal gives kNotDone, not kFailed: nothing went wrong, and no alert is shown.
  if (!ok) {
    tray::log::Infoln("[protocol] user skipped");
    return Outcome::kNotDone;
  }
  Installed done = installConfig(p);
  // Tested first, because a declined overwrite carries no Error and would otherwise be announced
  // as a successful import.
  if (done.Declined) return Outcome::kNotDone;
  if (done.Error) {
    tray::log::Errorln("[protocol] %s", done.Error->Message());
    // The failure is logged in either case; the alert is left out if installConfig has shown its
    // own box.
    if (!done.Reported) {
      alert(false, Tr("Importing the profile \"{{.Name}}\" failed: {{.Error}}",
                      "UAC.MESSAGEBOX.PROTOCOL.INSTALL_CONFIG.FAILED.MESSAGE",
                      {{"Name", p.Name}, {"Error", done.Error->Message()}}));
    }
    return Outcome::kFailed;
  }
  alert(true, Tr("The profile \"{{.Name}}\" has been imported.",
                 "UAC.MESSAGEBOX.PROTOCOL.INSTALL_CONFIG.SUCCESSFUL.MESSAGE", {{"Name", p.Name}}));
  return Outcome::kDone;
}

}  // namespace tray::util::uac
