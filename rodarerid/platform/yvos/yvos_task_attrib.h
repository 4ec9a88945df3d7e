// Priority and stack size of a protocol process. Recorded only: processes run as
// sources of one main context, not as threads.
#ifndef YVOS_TASK_ATTRIB_H
#define YVOS_TASK_ATTRIB_H

typedef struct yvos_task_attrib {
  int iPriority;
  unsigned int uStackSize;
} yvos_task_attrib;

// A zeroed record.
yvos_task_attrib *yvos_task_attrib_new(void);
// Each of these asserts "attr != NULL".
void yvos_task_attrib_setPriority(yvos_task_attrib *attr, int iPriority);
void yvos_task_attrib_setStackSize(yvos_task_attrib *attr, unsigned int uStackSize);
void yvos_task_attrib_free(yvos_task_attrib *attr);

#endif
