#pragma once
// What one turn's tools wrote and found, read by the turn when it gathers the answer's sources.
// One record per turn, so that two turns never mix their citations or checks.

#include <vector>

#include "halyard/transcript/citation.h"
#include "halyard/base/settings/agent_setting.h"

namespace halyard {

struct TurnRecord {
  std::vector<Citation> createdFiles;   // notes written or changed
  std::vector<Citation> fetchedImages;  // message photos fetched, one per file name
  std::vector<Citation> webPages;       // web results whose page text was read
  std::vector<Citation> webHits;        // web results without page text
  // Location settings for the asking phone, sent as events after the tool call that queued them.
  std::vector<SettingChange> pendingDeviceSettings;
};

}  // namespace halyard
