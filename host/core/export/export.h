// Workspace export: the page hands over a whole workspace as a list of entries (folders, text
// files and attachments); the host checks the list against fixed rules, asks for a destination
// folder and writes everything into a new export folder there, all or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace pindral {

// One file or folder of a workspace export, as the page sends it.
struct ExportEntry {
  std::string base64;    // an attachment's bytes in standard Base64; empty otherwise
  std::string path;      // relative to the export folder, "/" between names
  std::string contents;  // a text file's UTF-8 contents
  bool directory = false;
};

inline constexpr std::size_t kMaxExportEntries = 210'000;
inline constexpr std::size_t kMaxExportPathBytes = 2'048;
inline constexpr std::size_t kMaxAttachmentBase64 = 7'340'032;
inline constexpr std::size_t kMaxAttachmentBytes = 5'242'880;
inline constexpr std::uint64_t kMaxExportBytes = 115'343'360;
inline constexpr const char* kManifestPath = "_pindral-export.json";
// The change queue's "Download pending changes" hands over this one text file alone.
inline constexpr const char* kPendingChangesPath = "Pindral-pending-changes.json";
inline constexpr const char* kPendingChangesFormat = "pindral-pending-changes";
inline constexpr const char* kExportDialogTitle = "Choose export destination";
inline constexpr const char* kExportFolderPrefix = "Pindral-export-";
inline constexpr const char* kExportFailedPrefix = "workspace export failed: ";

// Checks the whole list: the count first, then each entry completely, in list order. Returns
// the message of the first broken rule; success means the list may be written as it is.
Status validateExport(const std::vector<ExportEntry>& entries);

class ExportFlush;

// Seams for tests; production passes none.
struct ExportWriteHooks {
  // Called with the export folder's path right after it was made, before anything is written.
  std::function<void(const std::string& folder)> folderMade;
  // Makes the flush for the export instead of chooseExportFlush() (export_flush.h), with the
  // same arguments: the export folder's descriptor and the number of entries.
  std::function<std::unique_ptr<ExportFlush>(int rootFd, std::size_t entries)> flush;
};

// Validates again, makes a new export folder inside `destination`, writes every entry into it,
// brings everything to stable storage and only then returns the folder's path. On any failure
// (a failed flush included) the export folder is removed with everything in it, and the cause
// is returned.
Result<std::string> writeWorkspaceExport(const std::string& destination,
                                         const std::vector<ExportEntry>& entries,
                                         const ExportWriteHooks& hooks = {});

// True when `entries` is the pending-changes file alone: one text entry at the top level named
// kPendingChangesPath. validateExport() accepts that name only in this form, and only when its
// contents are a JSON object whose "format" is kPendingChangesFormat.
bool isPendingChangesFile(const std::vector<ExportEntry>& entries);

// Saves the pending-changes file straight into `destination`, as a download would: under its
// own name, or "Pindral-pending-changes (2).json" and so on when that is taken, never replacing
// a file. Validates again; the file is written to a temporary file beside it, flushed to stable
// storage and then given its name. Returns the file's path.
Result<std::string> writePendingChanges(const std::string& destination,
                                        const std::vector<ExportEntry>& entries);

// For tests: false gives the file its name through a hard link, as on systems without rename's
// no-replace flag; true goes back to using the flag where the system has it.
void useRenameNoReplaceForTesting(bool use);

// Decodes the bridge's argument list for ExportWorkspace, `[[{entry}, ...]]`, straight from
// its JSON text into entries, without building a JSON tree of the whole payload first.
Result<std::vector<ExportEntry>> decodeExportArguments(std::string_view argsJson);

}  // namespace pindral
