/** Puts the focus in the first enabled field under `root`, so typing can start at once. */
export function focusFirstField(root: HTMLElement | null | undefined): void {
  root
    ?.querySelector<HTMLElement>('input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled]), [data-autofocus]')
    ?.focus()
}
