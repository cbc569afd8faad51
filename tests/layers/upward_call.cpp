/*
 * What the link check exists for: a function that the check is told belongs to core/ and that
 * calls the target layer, through a declaration that names no folder of the program.
 */
int TARGET_Connect(void);

int LAYERS_UpwardCall(void) {
  return TARGET_Connect();
}
