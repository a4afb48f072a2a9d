/*
 * Thin wrappers over the C heap and string calls; blocks from OSAL_memCalloc start zeroed.
 */
#include <cstdlib>
#include <cstring>

#include "os/osal.h"

void* OSAL_memCalloc(size_t count, size_t size) { return calloc(count, size); }

int OSAL_memFree(void* block) {
  if (block == nullptr) return 0;
  free(block);
  return 1;
}

void* OSAL_memSet(void* block, int byte, size_t length) { return memset(block, byte, length); }

void OSAL_strCopy(char* destination, const char* source) { strcpy(destination, source); }

// Copies at most size - 1 characters and then terminates: with size 4, "abcdef" becomes "abc".
void OSAL_strCopyN(char* destination, const char* source, int size) {
  if (size <= 0) return;
  int i = 0;
  for (; i < size - 1 && source[i] != '\0'; ++i) destination[i] = source[i];
  destination[i] = '\0';
}
