#include "platform/linux/web_downloads_webkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/download_files.h"
#include "common/unique_fd.h"
#include "common/user_dirs.h"

namespace qx::platform {
namespace {

constexpr char kJobKey[] = "qx-download";

// One download on its way: our temporary file in the folder, and the name it is meant for.
// A download that goes away unfinished takes its temporary file with it.
struct DownloadJob {
  UniqueFd folder;
  std::string temp;
  std::string name;
  bool done = false;

  ~DownloadJob() { remove_temp(); }
  void remove_temp() {
    if (!done && !temp.empty()) ::unlinkat(folder.get(), temp.c_str(), 0);
    done = true;
  }
};

DownloadJob* job_of(WebKitDownload* download) {
  return static_cast<DownloadJob*>(g_object_get_data(G_OBJECT(download), kJobKey));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const auto folder = downloads_folder();
  if (!folder) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ignored;  // a missing folder is made; opening it tells whether that worked
  std::filesystem::create_directories(*folder, ignored);
  auto job = std::make_unique<DownloadJob>();
  job->folder.reset(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto temp = job->folder.valid() ? downloads::create_temp(job->folder.get())
                                  : files::FileResult<std::string>(files::FileError{});
  if (!files::ok(temp)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  job->temp = std::get<0>(temp);
  job->name = downloads::plain_name(suggested ? suggested : "");
  const std::filesystem::path path = *folder / job->temp;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The destination is the empty file we just made; WebKit may write over that one only.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  g_object_set_data_full(G_OBJECT(download), kJobKey, job.release(),
                         [](gpointer p) { delete static_cast<DownloadJob*>(p); });
  return TRUE;
}

// WebKit reports a download whose connection ended early as finished. Without a content
// coding the announced length is the length of the file.
bool complete(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding =
      headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (announced == 0 || (coding && g_ascii_strcasecmp(coding, "identity") != 0)) return true;
  return webkit_download_get_received_data_length(download) == announced;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (DownloadJob* job = job_of(download)) job->remove_temp();
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadJob* job = job_of(download);
  if (!job || job->done) return;
  if (complete(download) && files::ok(downloads::place(job->folder.get(), job->temp, job->name)))
    job->done = true;
  job->remove_temp();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void save_downloads_safely(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace qx::platform
