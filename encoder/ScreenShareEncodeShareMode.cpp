// CScreenShareEncode: the share mode that the host's recording module is told.
#include <stddef.h>

#include "common/log.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"

namespace {

// The module's mode for each share mode; other share modes set none. SetScreenRecord logs
// the line given here once it has set the mode (null: no line).
struct RecordMode {
  int share_mode;
  int record_mode;
  const char* set_line;
};
constexpr RecordMode kRecordModes[] = {
    {1, 2, "[%s:%d] <将录制模块设置为桌面模式:SetShareMode(2)>"},
    {2, 1, nullptr},
    {3, 0, "[%s:%d] <将录制模块设置为桌面模式:SetShareMode(0)>"},
};

// The entry of a share mode, or null when it has none.
const RecordMode* RecordModeFor(int nShareMode) {
  for (const RecordMode& mode : kRecordModes) {
    if (mode.share_mode == nShareMode)
      return &mode;
  }
  return nullptr;
}

}  // namespace

void CScreenShareEncode::ApplyShareModeAtStart() {
  IScreenRecord* record = m_pIScreenRecord.load();
  if (record == nullptr)
    return;
  if (record->GetRecordState() == 0) {
    KSE_LOG_DEBUG("[%s:%d] <获取录制状态为空>");
    return;
  }
  const RecordMode* mode = RecordModeFor(m_nShareMode);
  if (mode != nullptr)
    record->SetShareMode(mode->record_mode);
}

void CScreenShareEncode::SetScreenRecord(IScreenRecord* pScreenRecord) {
  m_pIScreenRecord = pScreenRecord;
  if (pScreenRecord == nullptr)
    return;
  KSE_LOG_DEBUG("[%s:%d] <m_pIScreenRecord不为空>");
  if (pScreenRecord->GetRecordState() == 0) {
    KSE_LOG_DEBUG("[%s:%d] <获取录制状态为空>");
    return;
  }
  const RecordMode* mode = RecordModeFor(m_nShareMode);
  if (mode == nullptr)
    return;
  pScreenRecord->SetShareMode(mode->record_mode);
  if (mode->set_line != nullptr)
    KSE_LOG_DEBUG(mode->set_line);
}
