// The page title, which the desktop window also shows as its own: the
// product's name, and the signed-in account while the dashboard is open.
const BASE_TITLE = 'Kelpo SSL 证书管理'

export function showAccountInTitle(account?: string): void {
  document.title = account ? `${BASE_TITLE} - ${account}` : BASE_TITLE
}
