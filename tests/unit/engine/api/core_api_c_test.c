/* The C interface as a C program sees it: core.h compiles as C, its record
 * layouts have the sizes the interface promises, the named constants have
 * their values, and a check through the library answers as documented.
 * Prints "N passed, N failed" and exits non-zero on any failure.
 *   core_api_c_test DB_DIR */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "engine/api/core.h"

static int passed, failed;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (cond) {                                                      \
      ++passed;                                                      \
    } else {                                                         \
      ++failed;                                                      \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                \
  } while (0)

/* UTF-16 copy of an ASCII path. */
static char16_t* Wide(const char* s) {
  size_t n = strlen(s);
  char16_t* w = malloc((n + 1) * sizeof *w);
  for (size_t i = 0; i <= n; ++i) w[i] = (unsigned char)s[i];
  return w;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: core_api_c_test DB_DIR\n");
    return 2;
  }
  /* Layouts promised to C callers. */
  CHECK(sizeof(TFuzzyHashRec) == 40);
  CHECK(sizeof(TCliEXESectionRec) == 101);
  CHECK(sizeof(TPEFileInfo) == 936);
  CHECK(offsetof(TPEFileInfo, EPBuff) + 512 + 4 + 4 == sizeof(TPEFileInfo));
  /* The contract's values. */
  CHECK(KV_OPT_DEFAULT == 0x102FFu);
  CHECK((KV_OPT_WHITE_LIST | KV_OPT_MD5 | KV_OPT_FUZZY | KV_OPT_ICON_NAME | KV_OPT_SECTION_LAYOUT |
         KV_OPT_DEEP | KV_OPT_SHORTCUT | KV_OPT_PDF | KV_OPT_NO_BROKEN | KV_OPT_STREAMS) == KV_OPT_DEFAULT);
  CHECK(KV_RESULT_ERROR == 64 && KV_RESULT_NOT_FOUND == 66 && KV_RESULT_WHITE_LISTED == 4);

  char16_t* db = Wide(argv[1]);
  CHECK(DBLoad(db));
  char* message = NULL;
  CHECK(DBArchiveStatus(KV_ARCHIVE_MAIN, &message) == KV_ARCHIVE_LOADED);
  CHECK(message != NULL && message[0] == 0);
  CHECK(DBArchiveStatus(7, NULL) == -1);
  CHECK(strlen(CoreLastError()) > 0);
  CoreFreeString(message);

  /* The bundled database knows the EICAR test file. */
  const char* path = "core_api_c_test.eicar";
  FILE* f = fopen(path, "wb");
  fputs("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-", f);
  fputs("ANTIVIRUS-TEST-FILE!$H+H*", f);
  fclose(f);
  char16_t* file = Wide(path);
  char* name = NULL;
  uint8_t result = 0xFF;
  CHECK(VirusChecker(file, &name, (int32_t)KV_OPT_DEFAULT, &result) == 1);
  CHECK(result == KV_RESULT_CHECKED);
  CHECK(name != NULL && strcmp(name, "Risk.U.EICAR-Test-File.bot") == 0);
  CHECK(VirusChecker(file, &name, (int32_t)(KV_OPT_DEFAULT & ~KV_OPT_MD5), &result) == 0);
  CHECK(name != NULL && name[0] == 0);
  remove(path);
  char16_t* absent = Wide("core_api_c_test.absent");
  CHECK(VirusChecker(absent, &name, (int32_t)KV_OPT_DEFAULT, &result) == 0);
  CHECK(result == KV_RESULT_ERROR);
  CoreFreeString(name);
  free(db);
  free(file);
  free(absent);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
