// The text catalogue of the web UI, in Chinese (the default and the fall-back) and English.
// Both maps hold the same keys and, per key, the same placeholders.

const zh = {
  // Primary navigation and workspace tabs
  'studio.connect': '概览',
  'studio.nodes': '节点',
  'studio.monitor': '监测',
  'studio.config': '配置',
  'studio.settings': '设置',
  'studio.navigation': '主导航',
  'studio.sources': '订阅源',
  'studio.routingRules': '分流规则',
  'studio.overrides': '覆写',
  'studio.general': '通用',
  'studio.network': '网络与内核',
  'studio.logsUpdates': '日志与更新',
  'nav.connections': '连接',
  'nav.logs': '日志',
  'nav.stats': '统计',
  'nav.diagnostics': '诊断',

  // Status footer and update entry
  'home.coreCrashedShort': '内核异常',
  'home.coreRunning': '运行中',
  'home.coreStarting': '启动中…',
  'home.coreStopped': '已停止',
  'home.statePending': '状态待确认',
  'home.retryState': '重新获取状态',
  'home.updateReady': '更新已就绪',
  'home.updateDownloading': '正在下载更新',
  'home.updateAvailable': '发现新版本',
  'home.updateInstall': '查看并安装',
  'home.updateViewProgress': '查看进度',
  'home.updateGoBtn': '查看更新',

  // Profile switcher
  'layout.quickProfiles': '切换配置',
  'layout.manageProfiles': '管理配置',
  'profiles.empty': '还没有配置 — 粘贴订阅链接即可开始',
  'profiles.remote': '远程',
  'profiles.local': '本地',
  'profiles.setActive': '启用',
  'workflow.loading': '加载中…',

  // Names shared by several pages
  'mode.rule': '规则',
  'mode.global': '全局',
  'mode.direct': '直连',
  'theme.system': '跟随系统',
  'theme.light': '浅色',
  'theme.dark': '深色',
  'settings.lang': '语言 / Language',
  'rs.hours': '每 {n} 小时',
  'conn.rowCountTruncated': '{n} 条（显示前 {shown}）',
  'settings.bypass.errTooLong': '单条规则长度不能超过 {max} 个字符',

  // Pages that this build does not contain yet
  'shell.unbuiltTitle': '「{page}」页面尚未完成',
  'shell.unbuiltHint': '这个版本还没有实现此页面，这里的内容不会工作。其他页面和通知可以正常使用。',
};

export type UiTextKey = keyof typeof zh;

const en: Record<UiTextKey, string> = {
  'studio.connect': 'Overview',
  'studio.nodes': 'Nodes',
  'studio.monitor': 'Monitor',
  'studio.config': 'Configuration',
  'studio.settings': 'Settings',
  'studio.navigation': 'Main navigation',
  'studio.sources': 'Sources',
  'studio.routingRules': 'Routing rules',
  'studio.overrides': 'Overrides',
  'studio.general': 'General',
  'studio.network': 'Network & core',
  'studio.logsUpdates': 'Logs & updates',
  'nav.connections': 'Connections',
  'nav.logs': 'Logs',
  'nav.stats': 'Stats',
  'nav.diagnostics': 'Diagnostics',

  'home.coreCrashedShort': 'Core error',
  'home.coreRunning': 'running',
  'home.coreStarting': 'starting…',
  'home.coreStopped': 'stopped',
  'home.statePending': 'Status pending',
  'home.retryState': 'Retry status',
  'home.updateReady': 'Update ready',
  'home.updateDownloading': 'Downloading update',
  'home.updateAvailable': 'New version available',
  'home.updateInstall': 'Review & install',
  'home.updateViewProgress': 'View progress',
  'home.updateGoBtn': 'View update',

  'layout.quickProfiles': 'Switch configuration',
  'layout.manageProfiles': 'Manage configurations',
  'profiles.empty': 'No profiles yet — paste a subscription URL to start',
  'profiles.remote': 'Remote',
  'profiles.local': 'Local',
  'profiles.setActive': 'Activate',
  'workflow.loading': 'Loading…',

  'mode.rule': 'Rule',
  'mode.global': 'Global',
  'mode.direct': 'Direct',
  'theme.system': 'System',
  'theme.light': 'Light',
  'theme.dark': 'Dark',
  'settings.lang': '语言 / Language',
  'rs.hours': 'Every {n} hours',
  'conn.rowCountTruncated': '{n} connections (showing {shown})',
  'settings.bypass.errTooLong': 'Each entry must be at most {max} characters',

  'shell.unbuiltTitle': 'The {page} page is not built yet',
  'shell.unbuiltHint':
    'This version of Korvalen does not contain this page, so nothing here works yet. The other pages and notifications work as usual.',
};

export const uiTexts: { zh: Record<string, string>; en: Record<string, string> } = { zh, en };
