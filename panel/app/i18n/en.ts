<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>MainWindow</name>
    <message>
        <source>中文</source>
        <translation>中文</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>选 择 网 卡 ：  </source>
        <translation>Network adapter:  </translation>
    </message>
    <message>
        <source>采  样  率 ：  </source>
        <translation>Sample rate:  </translation>
    </message>
    <message>
        <source>通 道 数 量 ：  </source>
        <translation>Channels:  </translation>
    </message>
    <message>
        <source>启动</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>提示：
1. 只支持有线网卡，不支持无线网卡。 
2. 启动/关闭过程需要几秒时间，请耐心等待。
3. 需要 Linux（Debian 12 或更新）。</source>
        <translation>Tips:
1. Only wired network adapters are supported, wireless ones are not.
2. Starting and stopping take a few seconds, please wait.
3. Needs Linux (Debian 12 or later).</translation>
    </message>
    <message>
        <source>查看系统版本</source>
        <translation>System version</translation>
    </message>
    <message>
        <source>初始化中...</source>
        <translation>Initializing...</translation>
    </message>
    <message>
        <source>启动中...</source>
        <translation>Starting...</translation>
    </message>
    <message>
        <source>停止中...</source>
        <translation>Stopping...</translation>
    </message>
    <message>
        <source>开启</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>显示主窗口</source>
        <translation>Show main window</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>需要连接有线网络</source>
        <translation>A wired network connection is needed</translation>
    </message>
    <message>
        <source>请在 </source>
        <translation>Please start again in </translation>
    </message>
    <message>
        <source> 秒后开启</source>
        <translation> seconds</translation>
    </message>
    <message>
        <source>请先停止运行再关闭程序</source>
        <translation>Please stop the sound card before closing the program</translation>
    </message>
    <message>
        <source>请等程序执行完毕再关闭</source>
        <translation>Please wait until the program has finished before closing it</translation>
    </message>
    <message>
        <source>启动失败：</source>
        <translation>Start failed: </translation>
    </message>
</context>
<context>
    <name>SettingDialog</name>
    <message>
        <source>关闭主界面：</source>
        <translation>Closing the main window:</translation>
    </message>
    <message>
        <source>最小化到系统托盘</source>
        <translation>Minimise to the tray</translation>
    </message>
    <message>
        <source>退出虚拟声卡</source>
        <translation>Exit the virtual sound card</translation>
    </message>
    <message>
        <source>启动设置：</source>
        <translation>Start-up:</translation>
    </message>
    <message>
        <source>开机后自动打开软件</source>
        <translation>Open the panel after the computer starts</translation>
    </message>
    <message>
        <source>打开软件后自动开启服务</source>
        <translation>Start the sound card when the panel opens</translation>
    </message>
    <message>
        <source>修复工具：</source>
        <translation>Repair tools:</translation>
    </message>
    <message>
        <source>修复名称乱码</source>
        <translation>Repair name</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>提示：
1. 杀毒软件可能阻止设置开机后自动打开软件，如果设置无效，请退出杀毒软件后重试。</source>
        <translation>Tips:
1. Security software may block opening the panel at start-up; if the setting has no effect, quit the security software and try again.</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
    <message>
        <source>保存成功</source>
        <translation>Saved</translation>
    </message>
    <message>
        <source>修复失败，没有找到配置文件</source>
        <translation>Repair failed: configuration file not found</translation>
    </message>
    <message>
        <source>修复失败，解析配置文件错误</source>
        <translation>Repair failed: error parsing the configuration file</translation>
    </message>
    <message>
        <source>修复成功，重启软件生效</source>
        <translation>Repaired; restart the software to take effect</translation>
    </message>
    <message>
        <source>修复失败，覆写文件错误</source>
        <translation>Repair failed: error overwriting the file</translation>
    </message>
</context>
</TS>
