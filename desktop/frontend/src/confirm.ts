import { reactive } from 'vue'

// One confirmation question at a time, answered by ConfirmHost.
export const confirmState = reactive({ open: false, message: '', danger: true, resolve: (_: boolean) => {} })

export function askConfirm(message: string, danger = true): Promise<boolean> {
  return new Promise((resolve) => {
    confirmState.message = message
    confirmState.danger = danger
    confirmState.resolve = resolve
    confirmState.open = true
  })
}

export function answerConfirm(yes: boolean): void {
  confirmState.open = false
  confirmState.resolve(yes)
}
