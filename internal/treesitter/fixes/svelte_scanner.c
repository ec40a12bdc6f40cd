/* The Svelte grammar's external scanner, built from here: its destroy function releases the
 * scanner's arena but not the tag table's slots, which were allocated with calloc, so every parser
 * that parsed a Svelte file leaked 24 KiB. The wrapper frees them first. */
#define tree_sitter_svelte_external_scanner_destroy svelte_scanner_destroy_arena
#include "scanner.c"
#undef tree_sitter_svelte_external_scanner_destroy

void tree_sitter_svelte_external_scanner_destroy(void *payload) {
  Scanner *scanner = (Scanner *)payload;
  if (scanner && scanner->m) free(scanner->m->data);
  svelte_scanner_destroy_arena(payload);
}
