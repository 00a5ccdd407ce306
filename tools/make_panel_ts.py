#!/usr/bin/env python3
"""Writes the panel's translation sources panel/app/i18n/{zh,en}.ts from the
table below (the Chinese source texts and their English wording); the build
turns them into zh.qm and en.qm with lrelease."""
import sys
from xml.sax.saxutils import escape

T = {
  'MainWindow': [
    ('中文', '中文'),
    ('English', 'English'),
    ('设置', 'Settings'),
    ('选 择 网 卡 ：  ', 'Network adapter:  '),
    ('采  样  率 ：  ', 'Sample rate:  '),
    ('通 道 数 量 ：  ', 'Channels:  '),
    ('启动', 'Start'),
    ('提示：\n1. 只支持有线网卡，不支持无线网卡。 \n2. 启动/关闭过程需要几秒时间，请耐心等待。\n3. 需要 Linux（Debian 12 或更新）。',
     'Tips:\n1. Only wired network adapters are supported, wireless ones are not.\n'
     '2. Starting and stopping take a few seconds, please wait.\n3. Needs Linux (Debian 12 or later).'),
    ('查看系统版本', 'System version'),
    ('初始化中...', 'Initializing...'),
    ('启动中...', 'Starting...'),
    ('停止中...', 'Stopping...'),
    ('开启', 'Start'),
    ('停止', 'Stop'),
    ('显示主窗口', 'Show main window'),
    ('退出', 'Exit'),
    ('需要连接有线网络', 'A wired network connection is needed'),
    ('请在 ', 'Please start again in '),
    (' 秒后开启', ' seconds'),
    ('请先停止运行再关闭程序', 'Please stop the sound card before closing the program'),
    ('请等程序执行完毕再关闭', 'Please wait until the program has finished before closing it'),
    ('启动失败：', 'Start failed: '),
  ],
  'SettingDialog': [
    ('关闭主界面：', 'Closing the main window:'),
    ('最小化到系统托盘', 'Minimise to the tray'),
    ('退出虚拟声卡', 'Exit the virtual sound card'),
    ('启动设置：', 'Start-up:'),
    ('开机后自动打开软件', 'Open the panel after the computer starts'),
    ('打开软件后自动开启服务', 'Start the sound card when the panel opens'),
    ('修复工具：', 'Repair tools:'),
    ('修复名称乱码', 'Repair name'),
    ('保存', 'Save'),
    ('提示：\n1. 杀毒软件可能阻止设置开机后自动打开软件，如果设置无效，请退出杀毒软件后重试。',
     'Tips:\n1. Security software may block opening the panel at start-up; if the setting has no effect, '
     'quit the security software and try again.'),
    ('提示', 'Note'),
    ('保存成功', 'Saved'),
    ('修复失败，没有找到配置文件', 'Repair failed: configuration file not found'),
    ('修复失败，解析配置文件错误', 'Repair failed: error parsing the configuration file'),
    ('修复成功，重启软件生效', 'Repaired; restart the software to take effect'),
    ('修复失败，覆写文件错误', 'Repair failed: error overwriting the file'),
  ],
}

def write(path, lang, pick):
    out = ['<?xml version="1.0" encoding="utf-8"?>', '<!DOCTYPE TS>', f'<TS version="2.1" language="{lang}">']
    for ctx, rows in T.items():
        out += ['<context>', f'    <name>{ctx}</name>']
        for src, en in rows:
            out += ['    <message>', f'        <source>{escape(src)}</source>',
                    f'        <translation>{escape(pick(src, en))}</translation>', '    </message>']
        out.append('</context>')
    out.append('</TS>')
    open(path, 'w', encoding='utf-8').write('\n'.join(out) + '\n')

d = sys.argv[1] if len(sys.argv) > 1 else 'panel/app/i18n'
write(f'{d}/zh.ts', 'zh_CN', lambda s, e: s)
write(f'{d}/en.ts', 'en_US', lambda s, e: e)
