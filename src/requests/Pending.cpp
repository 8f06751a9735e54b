// Placeholder definitions until items, the work cycle, replies and the request timer land.
#include "BitWrite.h"
#include "CADSSymbol.h"
#include "Replies.h"
#include "RequestTimer.h"
#include "WorkCycle.h"

uint32_t IndexGroupOfType(int32_t) {
  return 0;
}
bool IsTextType(int32_t) {
  return false;
}
// Refuses every item and leaves the caller's item unwritten, so its fields hold whatever they held
// before the call.
BuildItemResult BuildItem(const DCB *, CADSSymbol *) {
  return BuildItemResult::TooBig;
}
void DoSomeWork(PortContext *, UnitContext *, int) {}
// Reports success without touching the buffer, whose contents stay as the caller left them.
bool CopyWriteData(PortContext *, UnitContext *, DCB *, CADSSymbol *, uint8_t *) {
  return true;
}
// Returns false with no device exchange, the same result a failed read or write gives.
bool ReadBeforeWrite(PortContext *, UnitContext *, CADSSymbol *, const uint8_t *, uint8_t *) {
  return false;
}
void MergeBits(uint8_t *, uint32_t, uint32_t, const uint8_t *, int32_t) {}
void CompleteItem(PortContext *, UnitContext *, int, const uint8_t *, int, int32_t) {}
bool CopyReadData(PortContext *, UnitContext *, DCB *, CADSSymbol *, const uint8_t *) {
  return true;
}
extern "C" void ORV_CDECL RequestTimer(int32_t) {}
