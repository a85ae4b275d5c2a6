// The host's side of meeting recordings: the recordings root, the meeting folders, the transcript
// file, and the replaceable platform pieces the bindings use (the wall clock that names folders
// and stamps lines, and revealing a folder in the file manager).
#pragma once

#include <functional>
#include <string>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace pindral::meeting {

// "<configuration folder>/Pindral/Recordings", or the error of the configuration-folder lookup
// ($XDG_CONFIG_HOME, else $HOME/.config).
Result<std::string> recordingsRoot();

// The local-time folder name of a start, "2025-03-07 14-05-09".
std::string folderName(WallTime start);

// One transcript file line for a final line spoken `elapsed` after the start:
// "[hh:mm:ss] speaker: text\n", to the nearest second (halves upwards), hours not wrapped.
std::string transcriptLine(Duration elapsed, const std::string& speaker, const std::string& text);

// Shows `folder` selected in the file manager (or at least opens it); its failure is the error.
// Blocks the calling task until the file manager has answered. The platform installs it.
using RevealFolderFn = std::function<Status(const std::string& folder)>;
RevealFolderFn setRevealFolder(RevealFolderFn fn);
Status revealFolder(const std::string& folder);

// Stops the capture and calls `kept` (on the meeting event thread) once "finished" has been
// delivered, that is after every final line of the recording went to its transcript file.
// Needs the meeting listener of App::watchMeetings.
void stopCaptureThen(std::function<void()> kept);

// The clock that StartMeeting and keepTranscript read; tests install a manual one.
Clock& meetingClock();
void setMeetingClock(Clock* clock);

}  // namespace pindral::meeting
