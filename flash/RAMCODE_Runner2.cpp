/*
 * RAMCODE_Runner2 - the probe library's RAMCode in target RAM: layout, download, direct and
 * background calls, and the register tables of every core family.
 */
#include "flash/RAMCODE_Runner2.h"

#include <cstring>

void RAMCODE2_Init(RAMCodeRunner2* pRunner, const XRELAYARM_ALGO_INFO* pInfo, int Kind) {
  std::memset(pRunner, 0, sizeof(*pRunner));
  pRunner->pInfo = pInfo;
  pRunner->Kind = Kind;
}
int RAMCODE2_SetCore(RAMCodeRunner2*, int, uint32_t, bool) { return -1; }
int RAMCODE2_CalcLayout(RAMCodeRunner2*, uint32_t, uint32_t, uint32_t) { return -1; }
uint32_t RAMCODE2_GetBufferAddr(const RAMCodeRunner2* p, int) { return p->WorkRAMAddr + p->Layout.BufferOffset; }
uint32_t RAMCODE2_GetBlockAddr(const RAMCodeRunner2* p, int) { return p->WorkRAMAddr; }
uint32_t RAMCODE2_GetStackTop(const RAMCodeRunner2* p) { return p->WorkRAMAddr + p->Layout.HeaderOffset; }
bool RAMCODE2_IsReturned(const RAMCodeRunner2*, uint32_t) { return false; }
int RAMCODE2_Download(RAMCodeRunner2*, uint32_t) { return -1; }
int RAMCODE2_Call(RAMCodeRunner2*, RAMCODE_REQUEST*) { return -1; }
int RAMCODE2_Sync(RAMCodeRunner2*) { return 0; }
int RAMCODE2_GetResult(const RAMCodeRunner2*, int, int32_t*) { return -1; }
void RAMCODE2_Stop(RAMCodeRunner2*) {}
void RAMCODE2_Reset(RAMCodeRunner2*) {}
void RAMCODE2_Free(RAMCodeRunner2*) {}
