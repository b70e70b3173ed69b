// CScreenShareEncode: the share mode that the host's recording module is told.
#include "common/log.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder/encoder_internal.h"

namespace {

constexpr int kNoRecordMode = -100;

// The module's mode for a share mode, or kNoRecordMode when there is none.
int RecordModeFor(int nShareMode) {
  switch (nShareMode) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 0;
    default:
      return kNoRecordMode;
  }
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
  const int mode = RecordModeFor(m_nShareMode);
  if (mode != kNoRecordMode)
    record->SetShareMode(mode);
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
  switch (m_nShareMode) {
    case 1:
      pScreenRecord->SetShareMode(2);
      KSE_LOG_DEBUG("[%s:%d] <将录制模块设置为桌面模式:SetShareMode(2)>");
      break;
    case 2:
      pScreenRecord->SetShareMode(1);
      break;
    case 3:
      pScreenRecord->SetShareMode(0);
      KSE_LOG_DEBUG("[%s:%d] <将录制模块设置为桌面模式:SetShareMode(0)>");
      break;
    default:
      break;
  }
}
